// An instrument of one's own for the simulator, described in a TOML file:
// its identity, dialogues (a query and its reply, a command with none),
// properties (a value that a command sets and a query reads) and what an
// unknown command queues. The format is documented in zelquip-sim(5).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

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

private:
    struct node {
        std::string full;        // in capitals
        std::string short_form;  // the capitals of the written form
    };
    std::string written_;
    std::vector<node> nodes_;
    bool query_ = false;
};

/// A message taken apart: its header and its arguments (blanks around them
/// taken off, runs of blanks made one; compared case aside).
struct message_parts {
    std::string_view header;
    std::string arguments;
};
message_parts split_message(std::string_view message);

/// A query and its reply, or a command and no reply.
struct dialogue {
    scpi_pattern header;
    std::string arguments;  // as split_message gives them; "" for none
    std::string reply;      // the bytes sent, exactly (queries only)
    double delay_seconds = 0;
};

/// A value that a command sets ("VOLTage 1.5") and a query reads.
struct property {
    scpi_pattern set;
    scpi_pattern query;
    std::string initial;
    std::optional<std::pair<double, double>> range;  // numbers from .first to .second
    std::vector<std::string> values;                 // or one of these
    std::string error;                               // queued for any other value
};

struct instrument_description {
    std::string identity;
    std::string unknown_error;  // queued for an unknown command
    std::vector<dialogue> dialogues;
    std::vector<property> properties;
};

/// The instrument that the file at `path` describes, whole; or nullopt with
/// "PATH:LINE: what is wrong" in `error`.
std::optional<instrument_description> load_instrument_file(const std::string& path,
                                                           std::string* error);

/// The same from the file's text; `path` names it in messages, and reply
/// files are looked for beside it.
std::optional<instrument_description> parse_instrument_text(std::string_view text,
                                                            const std::string& path,
                                                            std::string* error);

/// Whether `argument` may be the value of `which`; the value kept (one of
/// its values as written there, or the argument as given) in `kept`.
bool accepts(const property& which, const std::string& argument, std::string* kept);

}  // namespace sim
