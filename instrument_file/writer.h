// Writing an instrument file: the rules a file must follow to be read back
// (reader.h) and served as it was written, for whatever writes one (a
// recorded session).
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace instrument_file {

/// `text` as a TOML basic string, quotes and all. `text` must be UTF-8
/// (see can_be_dialogue).
std::string toml_string(std::string_view text);

/// Whether a reply can be written as `reply = "..."`, which zelquip-sim
/// sends back as it is: plain text (common/text.h) in one line, ending in
/// its one line feed.
bool is_text_reply(std::string_view reply);

/// Whether `sent` (a message without its line end) can be written as a
/// dialogue, a query or a command, that zelquip-sim matches again: one line
/// of UTF-8 text without control characters but tabs, whose header reads as
/// a command header that ends in '?' for a query alone. False with the
/// reason in `why`.
bool can_be_dialogue(std::string_view sent, bool query, std::string* why);

/// The names of the reply files of an instrument file at `path`, beside it:
/// "STEM.QUERY.bin", of ASCII letters, digits, '-', '_' and '.' alone (no
/// name may read as a drive, or be anything but UTF-8), short enough for
/// any file system, each name once.
class reply_file_names {
public:
    explicit reply_file_names(const std::string& path);

    /// A name, not given before, for the reply to `query`.
    std::string next(std::string_view query);

    /// Where the file of name `name` goes.
    std::string path_of(const std::string& name) const { return folder_ + name; }

    /// Whether the file at `other` could be one of them (another output
    /// must not be written there).
    bool could_be(const std::string& other) const;

private:
    std::string folder_;  // with its separator, or empty
    std::string stem_;
    std::set<std::string> given_;
};

}  // namespace instrument_file
