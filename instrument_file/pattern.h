// How an instrument file's commands match the messages an instrument gets:
// the one rule that zelquip-sim answers by and that a recording is written
// by, so that a recording replays as it was recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace instrument_file {

/// A command header as an instrument's manual writes it: SCPI nodes in
/// their long form with the short form in capitals ("MEASure:VOLTage?"),
/// or an IEEE 488.2 common command ("*IDN?"). It matches a header that
/// gives each node in its short or its long form, in any case, with or
/// without a leading colon.
class scpi_pattern {
public:
    scpi_pattern() = default;  // matches nothing

    /// nullopt with the reason when `written` is no such header.
    static std::optional<scpi_pattern> parse(std::string_view written, std::string* why);

    bool matches(std::string_view header) const;
    bool is_query() const { return query_; }
    /// The header in its long form, as written.
    const std::string& written() const { return written_; }

    /// Every header this pattern matches, each as header_key() gives it:
    /// one for each choice of short or long form in each node. Empty when
    /// there would be more than `most`.
    std::vector<std::string> keys(std::size_t most) const;

private:
    struct node {
        std::string full;        // in capitals
        std::string short_form;  // the capitals of the written form
    };
    std::string written_;
    std::vector<node> nodes_;
    bool query_ = false;
};

/// A header as matching sees it: capitals, no leading colon, "?" kept.
/// Two headers with the same key match the same patterns.
std::string header_key(std::string_view header);

/// A message taken apart: its header and its arguments (blanks around them
/// taken off, runs of blanks made one; compared case aside).
struct message_parts {
    std::string_view header;
    std::string arguments;
};
message_parts split_message(std::string_view message);

/// Whether two messages' arguments are the same, case aside.
bool same_arguments(std::string_view a, std::string_view b);

/// The arguments as matching sees them: in capitals.
std::string arguments_key(std::string_view arguments);

}  // namespace instrument_file
