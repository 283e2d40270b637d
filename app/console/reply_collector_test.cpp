// A reply kept whole: the memory it takes stays within the limit, and a
// block that announces its length is given room once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_reader.h"

namespace {

// Feeds `reply` in pieces of `piece` bytes; how the collector ended.
struct fed {
    bool all_taken = true;
    std::size_t most_capacity = 0;
    int buffers = 0;  // how often the bytes moved to a buffer of another place
    std::string kept;
    console::reply_collector::limit stopped = console::reply_collector::limit::none;
};

fed feed(const std::string& reply, std::size_t piece, std::size_t most) {
    console::reply_collector collector(most);
    fed result;
    const char* place = nullptr;
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        const std::string part = reply.substr(at, piece);
        if (console::reply_collector::take(&collector, part.data(),
                                           static_cast<int>(part.size())) != 0) {
            result.all_taken = false;
            break;
        }
        const console::kept_bytes& bytes = collector.bytes();
        result.most_capacity = std::max(result.most_capacity, bytes.capacity());
        if (bytes.view().data() != place) {
            place = bytes.view().data();
            ++result.buffers;
        }
    }
    result.kept = std::string(collector.bytes().view());
    result.stopped = collector.stopped();
    return result;
}

TEST(ReplyCollectorTest, KeepsWithinItsLimitAndMakesRoomForABlockOnce) {
    const std::string block = "#41000" + std::string(1000, 'd') + "\n";  // 1,007 bytes
    const std::string text(5000, 't');
    using limit = console::reply_collector::limit;
    struct row {
        const char* what;
        std::string reply;
        std::size_t piece;
        std::size_t most;
        bool all_taken;
        std::size_t most_capacity;  // at most this
        int buffers;                // at most this many
    };
    const row rows[] = {
        // The announced size, framing and line feed too, made room for at once.
        {"a block", block, 100, 1 << 20, true, 1007, 1},
        // A block announcing more than the limit gets no more than the limit.
        {"a block past the limit", block, 100, 600, false, 600, 1},
        // A block announcing a gigabyte is given room within the limit only.
        {"a block that says 999,999,999", "#9999999999" + std::string(300, 'x'), 50, 4096, true,
         4096, 1},
        // Text grows by half again each time, never past the limit.
        {"text", text, 100, 1 << 20, true, 8192, 4},
        {"text at the limit", text, 100, 5000, true, 5000, 4},
        {"text past the limit", text, 100, 4999, false, 4999, 4},
    };
    for (const row& each : rows) {
        const fed result = feed(each.reply, each.piece, each.most);
        EXPECT_EQ(result.all_taken, each.all_taken) << each.what;
        EXPECT_LE(result.most_capacity, each.most_capacity) << each.what;
        EXPECT_LE(result.buffers, each.buffers) << each.what;
        if (each.all_taken) {
            EXPECT_EQ(result.kept, each.reply) << each.what;
        } else {
            EXPECT_EQ(result.stopped, limit::bytes) << each.what;
            EXPECT_LE(result.kept.size(), each.most) << each.what;
        }
    }
}

TEST(ReplyCollectorTest, KeptBytesMoveAndLetGo) {
    console::kept_bytes first;
    ASSERT_TRUE(first.append("abc", 3, 0, 10));
    EXPECT_FALSE(first.append("12345678", 8, 0, 10)) << "past the limit";
    EXPECT_EQ(first.view(), "abc");
    console::kept_bytes second = std::move(first);
    EXPECT_EQ(second.view(), "abc");
    EXPECT_TRUE(first.view().empty());
    second.clear();
    EXPECT_TRUE(second.view().empty());
    EXPECT_EQ(second.capacity(), 0u);
}

}  // namespace
