// The reply pipeline: what each kind of consumer gets from a reply, however
// it is cut into pieces, and where a reply is refused.
#include "reply_pipeline.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds `reply` in two pieces cut at `cut`; the writer's bytes, or nothing
// with the problem when the pipeline refused it.
struct fed {
    bool whole;
    std::string written;
    std::string problem;
};

template <typename Make>
fed feed_cut(const std::string& reply, std::size_t cut, Make make) {
    fed out{false, {}, {}};
    pipeline::write_function write = [&out](const char* data, std::size_t length, std::string*) {
        out.written.append(data, length);
        return true;
    };
    auto reply_pipeline = make(write);
    out.whole = reply_pipeline->feed(reply.data(), cut) &&
                reply_pipeline->feed(reply.data() + cut, reply.size() - cut) &&
                reply_pipeline->finish();
    out.problem = reply_pipeline->problem();
    return out;
}

samples::sample_type int16_little() { return *samples::parse_sample_type("int16"); }

TEST(ReplyPipelineTest, EachConsumerGetsTheSameWhereverTheReplyIsCut) {
    // Three int16 samples, little-endian: 1, -2, 258; a line feed among them.
    const std::string block("#16\x01\x00\xfe\xff\x02\x01\n", 10);
    for (std::size_t cut = 0; cut <= block.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const fed verbatim = feed_cut(block, cut, [](pipeline::write_function write) {
            return std::make_unique<pipeline::reply_pipeline>(false, write);
        });
        EXPECT_TRUE(verbatim.whole);
        EXPECT_EQ(verbatim.written, block);

        const fed unframed = feed_cut(block, cut, [](pipeline::write_function write) {
            return std::make_unique<pipeline::reply_pipeline>(true, write);
        });
        EXPECT_TRUE(unframed.whole);
        EXPECT_EQ(unframed.written, block.substr(3, 6));

        waveform::envelope values(4);
        pipeline::samples_stage stage{int16_little(), {0.5, 1, std::nullopt, 0, ""}, &values, true, true, true};
        const fed numbers = feed_cut(block, cut, [&stage](pipeline::write_function write) {
            return std::make_unique<pipeline::reply_pipeline>(stage, write);
        });
        EXPECT_TRUE(numbers.whole) << numbers.problem;
        EXPECT_EQ(numbers.written, "index,value\n0,1.5\n1,0\n2,130\n");
        EXPECT_EQ(values.count(), 3u);
        EXPECT_EQ(values.least(), 0);
        EXPECT_EQ(values.greatest(), 130);
    }
}

TEST(ReplyPipelineTest, RefusesRepliesThatAreNoWholeSamples) {
    struct refusal {
        const char* name;
        std::string reply;
        const char* problem;  // part of the reason
        bool nothing_written;
    };
    const refusal cases[] = {
        // Refused at its header, before any value is written.
        {"announced odd length", std::string("#13\x01\x00\x02", 6), "whole", true},
        {"cut short", std::string("#14\x01\x00", 5), "reply ends after 2 of the 4 bytes", false},
        {"not a block", "1.5\n", "not '#'", true},
        {"odd length to the end", std::string("#0\x01\x00\x02\n", 6), "whole", false},
    };
    for (const refusal& each : cases) {
        SCOPED_TRACE(each.name);
        waveform::envelope values;
        pipeline::samples_stage stage{int16_little(), {}, &values, true, false, false};
        const fed result = feed_cut(each.reply, 0, [&stage](pipeline::write_function write) {
            return std::make_unique<pipeline::reply_pipeline>(stage, write);
        });
        EXPECT_FALSE(result.whole);
        EXPECT_NE(result.problem.find(each.problem), std::string::npos) << result.problem;
        if (each.nothing_written) {
            EXPECT_EQ(result.written, "");
            EXPECT_EQ(values.count(), 0u);
        }
    }
}

TEST(ReplyPipelineTest, AWriterThatFailsStopsTheReplyWithItsReason) {
    pipeline::reply_pipeline verbatim(false,
                                      [](const char*, std::size_t, std::string* why) {
                                          *why = "disk full";
                                          return false;
                                      });
    EXPECT_FALSE(verbatim.feed("abc", 3));
    EXPECT_EQ(verbatim.problem(), "disk full");

    // Lines are written in pieces, so a long block meets the failure
    // before its end, and the last piece at the end.
    pipeline::samples_stage stage{*samples::parse_sample_type("uint8"), {}, nullptr, true};
    int writes = 0;
    pipeline::reply_pipeline numbers(stage, [&writes](const char*, std::size_t, std::string* why) {
        ++writes;
        *why = "disk full";
        return false;
    });
    const std::string block = "#6100000" + std::string(100000, '\x07');
    EXPECT_FALSE(numbers.feed(block.data(), block.size()));
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(numbers.problem(), "disk full");
}

}  // namespace
