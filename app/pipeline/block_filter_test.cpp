// Taking the IEEE 488.2 block framing off a streamed reply, and reading the
// console's numbers.
#include "block_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A receiver that keeps every byte and never stops, so only the framing can refuse a reply.
bool keep(void* context, const char* data, std::size_t length) {
    static_cast<std::string*>(context)->append(data, length);
    return true;
}

struct filter_case {
    const char* name;
    std::string reply;
    std::optional<std::string> bytes;  // nullopt: the reply is refused
    const char* error;                 // part of the reason when refused
};

TEST(BlockFilterTest, UnframesWhereverTheReplyIsCut) {
    // Line feeds inside definite data are data: "#14a\nb\n\n" keeps four bytes and drops only the
    // one after them, while "#12ab\n\n" has one line feed too many.
    const filter_case cases[] = {
        {"definite with line feed", "#15hello\n", "hello", ""},
        {"definite without line feed", "#15hello", "hello", ""},
        {"definite holding line feeds", "#14a\nb\n\n", "a\nb\n", ""},
        {"zero length", "#10\n", "", ""},
        {"nine length digits", "#9000000003abc", "abc", ""},
        {"indefinite to the end", "#0ab\ncd\n", "ab\ncd", ""},
        {"indefinite without line feed", "#0abc", "abc", ""},
        {"indefinite ending in two line feeds", "#0ab\n\n", "ab\n", ""},
        {"short block", "#15abc", std::nullopt, "reply ends after 3 of the 5 bytes"},
        {"not a block", "ZELQ\n", std::nullopt, "it starts with 'Z', not '#'"},
        {"no digit count", "#x", std::nullopt, "'#' is followed by 'x', not a digit"},
        {"length not a number", "#2a5", std::nullopt, "its length holds 'a'"},
        {"header cut short", "#25", std::nullopt, "ends inside its IEEE 488.2 block header"},
        {"empty reply", "", std::nullopt, "it is empty"},
        {"bytes after the block", "#12ab\nX", std::nullopt, "goes on after its"},
        {"two line feeds after the block", "#12ab\n\n", std::nullopt, "goes on after its"},
    };
    for (const filter_case& each : cases) {
        SCOPED_TRACE(each.name);
        // Each reply is fed in two pieces cut at every offset from 0 to its size, so a header, the
        // data or a closing line feed split across feeds, and an empty piece at either end, must
        // all give the same result.
        for (std::size_t cut = 0; cut <= each.reply.size(); ++cut) {
            std::string out;
            pipeline::block_filter filter(keep, &out);
            // The second piece is not fed once the first is refused, and finish runs only after
            // both were taken.
            const bool fed = filter.feed(each.reply.data(), cut) &&
                             filter.feed(each.reply.data() + cut, each.reply.size() - cut);
            const bool whole = fed && filter.finish();
            EXPECT_EQ(whole, each.bytes.has_value()) << "cut at " << cut;
            // The bytes are compared only when the reply was taken whole; a wrong verdict is
            // already reported above.
            if (each.bytes && whole) {
                EXPECT_EQ(out, *each.bytes) << "cut at " << cut;
            } else if (!each.bytes) {
                // Whether feed or finish refused the reply, its reason must contain the case's
                // text.
                EXPECT_NE(filter.error().find(each.error), std::string::npos)
                    << "cut at " << cut << ": " << filter.error();
            }
        }
    }
}

}  // namespace
