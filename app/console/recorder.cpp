/*
 * Keeps each distinct message sent during a session and writes them as a TOML instrument file,
 * with replies that are not one line of text in files beside it. recorder::command and
 * recorder::query both go through entry_for, which merges repeats the instrument would treat as
 * one message; query also keeps a plain one-line *IDN? reply as the file's identity. write turns
 * the entries into [[dialogue]] tables, notes and skips messages the simulator could not match,
 * and writes every reply file before the main file. is_text_reply decides which replies can be
 * written inline, and toml_string quotes them.
 */
#include "recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "output.h"
#include "common/text.h"

namespace console {

namespace {

// Drops every trailing CR and LF, in any mix, so "*RST\r\n" becomes "*RST".
std::string without_line_end(std::string_view sent) {
    while (!sent.empty() && (sent.back() == '\n' || sent.back() == '\r')) {
        sent.remove_suffix(1);
    }
    return std::string(sent);
}

// Whether the simulator can match `sent` again: a header of SCPI nodes or a
// common command, then any arguments on one line.
bool is_matchable(std::string_view sent) {
    // The header runs to the first space or tab, or through the whole message when there is none.
    const std::size_t blank = sent.find_first_of(" \t");
    const std::string_view header = sent.substr(0, blank);
    if (header.empty() || header == "?" || header == ":" ||
        header.find("::") != std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
        const char c = header[i];
        // A star is allowed only as the first character and a question mark only as the last, so
        // "*IDN?" passes and "MEAS?:VOLT" fails at its '?'.
        const bool fits = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
                          c == ':' || (c == '*' && i == 0) || (c == '?' && i + 1 == header.size());
        if (!fits) {
            return false;
        }
    }
    // Any control byte other than tab, in the header or the arguments, rejects the message.
    for (const char c : sent) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
            return false;
        }
    }
    // A header ending in a colon, such as "WAV:", names no node.
    return header.back() != ':';
}

// A file name for the reply to `query`, made of its letters and digits.
std::string slug(std::string_view query) {
    // Lowercases letters and digits and turns each run of other characters into one hyphen, with
    // none leading and any trailing ones removed: "WAV:DATA?" gives "wav-data". A query with no
    // letters or digits gets "reply".
    std::string name;
    for (const char c : query) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    while (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    return name.empty() ? "reply" : name;
}

// Only `sent` is uppercased, since the pattern is already uppercase, so "*idn?" matches but "*IDN?
// X" does not.
bool is_identity_query(std::string_view sent) {
    static constexpr std::string_view IDN = "*IDN?";
    return sent.size() == IDN.size() &&
           std::equal(sent.begin(), sent.end(), IDN.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

// Each step runs only if the one before succeeded; the first failure leaves its reason in `error`.
bool write_whole(const std::string& path, std::string_view bytes, std::string* error) {
    reply_output file;
    return file.open(path, error) && file.write(bytes.data(), bytes.size(), error) &&
           file.commit(error);
}

}  // namespace

bool is_text_reply(std::string_view reply) {
    // The final line feed is required and removed first, so any other line feed in the reply fails
    // the loop below as a control byte: "two\nlines\n" is not text.
    if (reply.empty() || reply.back() != '\n') {
        return false;
    }
    reply.remove_suffix(1);
    for (std::size_t at = 0; at < reply.size();) {
        const auto byte = static_cast<unsigned char>(reply[at]);
        if ((byte >= 0x20 && byte < 0x7f) || byte == '\t' || byte == '\r') {
            ++at;
            continue;
        }
        // A byte below 0x80 that reaches here is a disallowed control byte and gets length 0; a
        // length of 0 rejects the reply, as does a character that acts on terminals.
        const std::size_t length = byte >= 0x80 ? text::utf8_length(reply.substr(at)) : 0;
        if (length == 0 || text::acts_on_terminals(reply.substr(at), length)) {
            return false;
        }
        at += length;
    }
    return true;
}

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

namespace {

// The message as the instrument tells messages apart: case aside, runs of
// blanks as one.
std::string folded(std::string_view message) {
    // Uppercases, turns each run of spaces and tabs into one space, and trims blanks at both ends:
    // "meas:volt?  \t ch1 " becomes "MEAS:VOLT? CH1".
    std::string out;
    for (const char c : message) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && (out.empty() || out.back() == ' ')) {
            continue;
        }
        out += blank ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

}  // namespace

// A linear search compares folded forms, so the first spelling sent is the one written and later
// matches only raise its count.
recorder::entry& recorder::entry_for(std::string_view sent, bool query) {
    const std::string message = without_line_end(sent);
    for (entry& each : entries_) {
        if (folded(each.sent) == folded(message)) {
            ++each.times;
            return each;
        }
    }
    // A new message starts with a count of 1 and an empty reply.
    entries_.push_back({message, query, "", 1});
    return entries_.back();
}

void recorder::command(std::string_view sent) { entry_for(sent, false); }

void recorder::query(std::string_view sent, std::string_view reply) {
    entry& kept = entry_for(sent, true);
    // A repeated query overwrites its reply, which is why the file says the last reply is kept.
    kept.reply = std::string(reply);
    // *IDN? as the identity, where the simulator's own reply to it is the
    // same bytes: the text and one line feed.
    if (is_identity_query(kept.sent) && is_text_reply(reply) &&
        reply.find('\r') == std::string_view::npos) {
        identity_ = std::string(reply.substr(0, reply.size() - 1));
    } else if (is_identity_query(kept.sent)) {
        identity_.clear();
    }
}

bool recorder::write(const std::string& path, std::string* error) const {
    // The folder keeps its trailing separator and the stem loses its last extension:
    // "/tmp/session.toml" gives "/tmp/" and "session". A leading dot is kept, so ".rec" stays
    // ".rec".
    const std::size_t slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
        stem.resize(dot);
    }
    std::string file =
        "# Recorded by zelquip: what was sent and what the instrument replied.\n"
        "# Serve it with zelquip-sim --instrument FILE (see zelquip-sim(5)).\n\n";
    if (!identity_.empty()) {
        file += "identity = " + toml_string(identity_) + "\n\n";
    }
    std::vector<std::string> binaries;
    for (const entry& each : entries_) {
        if (!identity_.empty() && is_identity_query(each.sent)) {
            continue;  // the identity says it
        }
        if (!is_matchable(each.sent)) {
            file += "# not kept: " + toml_string(each.sent) +
                    " is no header the simulator can match\n\n";
            continue;
        }
        if (each.times > 1) {
            file += "# sent " + std::to_string(each.times) + " times" +
                    (each.query ? "; the last reply is kept\n" : "\n");
        }
        file += "[[dialogue]]\n";
        file +=
            std::string(each.query ? "query" : "command") + " = " + toml_string(each.sent) + "\n";
        if (!each.query) {
            file += "\n";
        } else if (is_text_reply(each.reply)) {
            file += "reply = " + toml_string(each.reply.substr(0, each.reply.size() - 1)) + "\n\n";
        } else {
            // Bytes that are no line of text go in a file of their own.
            std::string name = stem + "." + slug(each.sent) + ".bin";
            // Two queries with the same slug get "stem.slug.bin", then "stem.slug-2.bin",
            // "stem.slug-3.bin" and so on.
            for (int n = 2; std::find(binaries.begin(), binaries.end(), name) != binaries.end();
                 ++n) {
                name = stem + "." + slug(each.sent) + "-" + std::to_string(n) + ".bin";
            }
            binaries.push_back(name);
            // Reply files are written before the main file, so a failure here returns before any
            // instrument file refers to them.
            if (!write_whole(folder + name, each.reply, error)) {
                return false;
            }
            file += "reply_file = " + toml_string(name) + "\n\n";
        }
    }
    // The main file is written through the same commit step, after all of its reply files exist.
    return write_whole(path, file, error);
}

}  // namespace console
