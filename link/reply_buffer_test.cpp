// A reply kept whole: the memory it takes stays within its cap, a block that
// announces its length is given room for it as its bytes come (never a
// gigabyte for a header that says so), and what is handed over fits it.
#include "link/reply_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Feeds `reply` in pieces of `piece` bytes; how the buffer ended.
struct fed {
    bool all_taken = true;
    std::size_t most_capacity = 0;
    int buffers = 0;  // how often the bytes moved to a buffer of another place
    std::string kept;
    reply_buffer::limit stopped = reply_buffer::limit::none;
};

fed feed(const std::string& reply, std::size_t piece, std::size_t most) {
    reply_buffer buffer(most);
    fed result;
    const char* place = nullptr;
    for (std::size_t at = 0; at < reply.size(); at += piece) {
        const std::string part = reply.substr(at, piece);
        if (reply_buffer::take(&buffer, part.data(), static_cast<int>(part.size())) != 0) {
            result.all_taken = false;
            break;
        }
        result.most_capacity = std::max(result.most_capacity, buffer.capacity());
        if (buffer.view().data() != place) {
            place = buffer.view().data();
            ++result.buffers;
        }
    }
    result.kept = std::string(buffer.view());
    result.stopped = buffer.stopped();
    return result;
}

TEST(ReplyBufferTest, KeepsWithinItsCapAndMakesRoomForABlockOnce) {
    const std::string block = "#41000" + std::string(1000, 'd') + "\n";  // 1,007 bytes
    const std::string text(5000, 't');
    const std::string mebibytes = "#8" + std::to_string(10000000) + std::string(10000000, 'm');
    struct row {
        const char* what;
        std::string reply;
        std::size_t piece;
        std::size_t most;
        bool all_taken;
        std::size_t most_capacity;  // at most this (a NUL's byte beyond the reply)
        int buffers;                // at most this many
    };
    const row rows[] = {
        // The announced size, framing and line feed too, made room for at once.
        {"a block", block, 100, 1 << 20, true, 1008, 1},
        {"a block, no cap", block, 100, 0, true, 1008, 1},
        // A block announcing more than the cap gets no more than the cap.
        {"a block past the cap", block, 100, 600, false, 601, 1},
        // A block announcing a gigabyte gets room as its bytes come, not at once.
        {"a block that says 999,999,999", "#9999999999" + std::string(300, 'x'), 50, 0, true,
         4u << 20, 1},
        // Ten megabytes announced: room in steps of 4 MiB at most ahead of
        // the bytes, so a few moves, and never more than the block.
        {"ten megabytes", mebibytes, 1 << 18, 0, true, mebibytes.size() + 2, 3},
        // Text grows by half again each time, never past the cap.
        {"text", text, 100, 1 << 20, true, 9216, 4},
        {"text at the cap", text, 100, 5000, true, 5001, 4},
        {"text past the cap", text, 100, 4999, false, 5000, 4},
    };
    for (const row& each : rows) {
        const fed result = feed(each.reply, each.piece, each.most);
        EXPECT_EQ(result.all_taken, each.all_taken) << each.what;
        EXPECT_LE(result.most_capacity, each.most_capacity) << each.what;
        EXPECT_LE(result.buffers, each.buffers) << each.what;
        if (each.all_taken) {
            EXPECT_TRUE(result.kept == each.reply) << each.what;
        } else {
            EXPECT_EQ(result.stopped, reply_buffer::limit::bytes) << each.what;
            EXPECT_LE(result.kept.size(), each.most) << each.what;
        }
    }
}

TEST(ReplyBufferTest, HandsOverWhatTheReplyNeedsWithANul) {
    // A header that announced far more than came: what is handed over fits
    // the bytes that came, not the announcement.
    const std::string reply = "#9999999999" + std::string(10, 'x') + "\n";
    reply_buffer buffer;
    ASSERT_TRUE(buffer.append(reply.data(), reply.size()));
    EXPECT_GT(buffer.capacity(), 4096u) << "room was made ahead";
    std::size_t length = 0;
    char* given = buffer.release(&length);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(std::string(given, length), reply);
    EXPECT_EQ(given[length], '\0');
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    std::free(given);

    reply_buffer empty;
    given = empty.release(&length);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(given[0], '\0');
    std::free(given);
}

TEST(ReplyBufferTest, MovesAndLetsGo) {
    reply_buffer first(10);
    ASSERT_TRUE(first.append("abc", 3));
    EXPECT_FALSE(first.append("12345678", 8)) << "past the cap";
    EXPECT_EQ(first.stopped(), reply_buffer::limit::bytes);
    EXPECT_EQ(first.view(), "abc");
    reply_buffer second = std::move(first);
    EXPECT_EQ(second.view(), "abc");
    EXPECT_TRUE(first.view().empty());
    second.clear();
    EXPECT_TRUE(second.view().empty());
    EXPECT_EQ(second.capacity(), 0u);
    EXPECT_EQ(second.stopped(), reply_buffer::limit::none);
}

}  // namespace
