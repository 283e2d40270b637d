/*
 * Rules and names for writing an instrument file that reads back and is served as written.
 * toml_string quotes text as a TOML basic string; is_text_reply and can_be_dialogue decide whether
 * a reply or a sent message may be written inline, and can_be_dialogue gives the reason when it
 * may not. reply_file_names takes a stem from the file's name once, in its constructor. Each next
 * call then builds "STEM.SLUG.bin" from a query and remembers it, so no name is given twice.
 * could_be matches another path against that name shape and the folder, so that no other output
 * lands on a reply file.
 */
#include "writer.h"

#include <cctype>
#include <cstdio>
#include <filesystem>

#include "common/text.h"
#include "pattern.h"

namespace instrument_file {

namespace {

// With the '.' between them and ".bin", a name runs to 40 + 1 + 48 + 4 = 93 bytes, before any "-N"
// that next adds.
constexpr std::size_t MOST_STEM_BYTES = 40;
constexpr std::size_t MOST_SLUG_BYTES = 48;

// The cast is needed because isalnum is undefined for negative char values other than EOF.
bool is_name_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// `text` with its name characters kept (in lower case where `lower`), every
// run of others one '-', none at either end, at most `most` bytes.
std::string name_part(std::string_view text, bool lower, std::size_t most) {
    std::string name;
    for (const char c : text) {
        // The cap is checked before each character, so a name can reach `most` bytes, and trimming
        // a final '-' can shorten it by one.
        if (name.size() >= most) {
            break;
        }
        // Bytes of 0x80 and up are never kept, so a name stays ASCII whatever the locale's isalnum
        // says. No '-' is added while the name is empty, so none can lead; "*IDN?" gives "idn-"
        // here, and "idn" after trimming.
        if (static_cast<unsigned char>(c) < 0x80 && is_name_character(c)) {
            name += lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    while (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    return name;
}

// The folder of `path` (with its separator), and its file name.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
    // Either separator splits, so "dir\\a.toml" and "dir/a.toml" both give {"dir?", "a.toml"} with
    // their own separator kept.
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) {
        return {"", path};
    }
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                  static_cast<unsigned char>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// "1\n" passes; "1" (no line feed) and "a\nb\n" (two) do not.
bool is_text_reply(std::string_view reply) {
    if (reply.empty() || reply.back() != '\n') {
        return false;
    }
    // The last line feed comes off first, so only the line before it meets the plain-text check
    // and the search for another line feed.
    reply.remove_suffix(1);
    return reply.find('\n') == std::string_view::npos && text::is_plain_text(reply);
}

bool can_be_dialogue(std::string_view sent, bool query, std::string* why) {
    if (sent.find_first_of("\r\n") != std::string_view::npos) {
        *why = "holds a line end";
        return false;
    }
    if (!text::is_plain_text(sent)) {
        *why = "is no UTF-8 text without control characters";
        return false;
    }
    // Only the header is parsed as a pattern; on failure the parser's own reason is left in `why`.
    const message_parts parts = split_message(sent);
    const auto header = scpi_pattern::parse(parts.header, why);
    if (!header) {
        return false;
    }
    // "*IDN?" sent as a command, or "MEAS:VOLT 1?" sent as a query, fails here.
    if (header->is_query() != query) {
        *why = query ? "has its '?' in its arguments, not at the end of its header"
                     : "ends its header in '?' but got no reply";
        return false;
    }
    return true;
}

reply_file_names::reply_file_names(const std::string& path) {
    auto [folder, name] = folder_and_name(path);
    folder_ = std::move(folder);
    // `dot > 0` keeps a name such as ".toml" whole; "scope.toml" is cut to "scope", and "a.b.toml"
    // to "a.b", which name_part makes "a-b".
    if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    // Case is kept in the stem, unlike the slug.
    stem_ = name_part(name, false, MOST_STEM_BYTES);
    // A name with no ASCII name characters leaves the stem empty.
    if (stem_.empty()) {
        stem_ = "recording";
    }
}

std::string reply_file_names::next(std::string_view query) {
    std::string slug = name_part(query, true, MOST_SLUG_BYTES);
    if (slug.empty()) {
        slug = "reply";
    }
    std::string name = stem_ + "." + slug + ".bin";
    // With stem "scope", the first "*IDN?" gives "scope.idn.bin", the second "scope.idn-2.bin",
    // the third "scope.idn-3.bin".
    for (int n = 2; given_.count(name) != 0; ++n) {
        name = stem_ + "." + slug + "-" + std::to_string(n) + ".bin";
    }
    given_.insert(name);
    return name;
}

bool reply_file_names::could_be(const std::string& other) const {
    const auto [folder, name] = folder_and_name(other);
    const std::string prefix = stem_ + ".";
    // The name must be longer than "STEM." plus ".bin", so that at least one byte of slug lies
    // between them.
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".bin") != 0) {
        return false;
    }
    std::error_code failed;
    // An empty folder stands for the current one, so "x.bin" and "./x.bin" can match. Where
    // `failed` is set, the folders are compared as written.
    const auto ours = std::filesystem::weakly_canonical(folder_.empty() ? "." : folder_, failed);
    const auto theirs = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, failed);
    return failed ? folder == folder_ : ours == theirs;
}

}  // namespace instrument_file
