/*
 * Parses SCPI-style command headers into nodes, each holding a long form in capitals and a short
 * form, and matches incoming headers against them node by node, in either form and any case.
 * parse() builds the node list once, and matches(), keys() and header_key() then read headers the
 * same way: a leading colon dropped, a trailing '?' taken as the query mark, and letters compared
 * in capitals. This lets a lookup by header_key() find a pattern among its keys(). split_message()
 * takes a raw message apart into its header and its arguments with blanks evened out, and
 * same_arguments() and arguments_key() compare those arguments case aside.
 */
#include "pattern.h"

#include <algorithm>
#include <cctype>

namespace instrument_file {

namespace {

// Each byte goes through unsigned char, because passing a negative char to toupper is undefined.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::optional<scpi_pattern> scpi_pattern::parse(std::string_view written, std::string* why) {
    scpi_pattern made;
    made.written_ = std::string(written);
    std::string_view rest = written;
    // The '?' comes off before the colon, so "?" and ":?" both leave nothing and are refused
    // below.
    if (!rest.empty() && rest.back() == '?') {
        made.query_ = true;
        rest.remove_suffix(1);
    }
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        *why = "'" + made.written_ + "' is no command header";
        return std::nullopt;
    }
    // The node is kept whole and in capitals as both forms, with no check of its characters:
    // "*idn?" gives one node {"*IDN", "*IDN"} and a query.
    if (rest.front() == '*') {  // a common command: one node, as it is
        made.nodes_.push_back({upper(rest), upper(rest)});
    }
    if (made.nodes_.empty()) {
        std::size_t start = 0;
        for (;;) {
            // When no colon is left, colon is npos and the substr runs to the end, which handles
            // the last node.
            const std::size_t colon = rest.find(':', start);
            const std::string_view node = rest.substr(start, colon - start);
            // An empty node is refused, so "A::B", ":" alone after a node, or a trailing colon all
            // fail.
            const bool fine = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
            });
            if (!fine) {
                *why = "'" + made.written_ +
                       "' is no command header: nodes of letters and digits, joined by ':'";
                return std::nullopt;
            }
            // The short form is the capitals and digits as written: "VOLTage2" gives "VOLT2". A
            // node written in small letters only has none, so both of its forms become the long
            // form.
            std::string short_form;
            for (const char c : node) {
                if (std::isupper(static_cast<unsigned char>(c)) != 0 ||
                    std::isdigit(static_cast<unsigned char>(c)) != 0) {
                    short_form += c;
                }
            }
            made.nodes_.push_back({upper(node), short_form.empty() ? upper(node) : short_form});
            if (colon == std::string_view::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    return made;
}

// The default pattern has no nodes and matches nothing. Otherwise the query mark must agree, and
// the header must have exactly as many nodes as the pattern.
bool scpi_pattern::matches(std::string_view header) const {
    if (nodes_.empty()) {
        return false;
    }
    bool query = false;
    if (!header.empty() && header.back() == '?') {
        query = true;
        header.remove_suffix(1);
    }
    if (query != query_) {
        return false;
    }
    if (!header.empty() && header.front() == ':') {
        header.remove_prefix(1);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const std::size_t colon = header.find(':', start);
        const bool last = i + 1 == nodes_.size();
        // Only the last node may lack a following colon: "MEAS" against MEASure:VOLTage fails at
        // the first node, and "MEAS:VOLT:DC" fails at the second.
        if (last != (colon == std::string_view::npos)) {
            return false;
        }
        const std::string given = upper(header.substr(start, colon - start));
        // Only the whole long form or the exact short form match: "MEASU" matches neither MEASURE
        // nor MEAS.
        if (given != nodes_[i].full && given != nodes_[i].short_form) {
            return false;
        }
        start = colon + 1;
    }
    return true;
}

// The header is a view into `message`, so it is valid only while the message text lives.
message_parts split_message(std::string_view message) {
    while (!message.empty() && is_blank(message.back())) {
        message.remove_suffix(1);
    }
    while (!message.empty() && is_blank(message.front())) {
        message.remove_prefix(1);
    }
    // The header ends at the first space or tab; with neither, both finds give npos and the whole
    // message is the header.
    const std::size_t blank = std::min(message.find(' '), message.find('\t'));
    message_parts parts;
    parts.header = message.substr(0, blank);
    if (blank == std::string_view::npos) {
        return parts;
    }
    // A gap is only noted once arguments have begun, so blanks after the header vanish and inner
    // runs become one space: "SOUR:VOLT   5 ,  2" gives the arguments "5 , 2".
    bool gap = false;
    for (const char c : message.substr(blank)) {
        if (is_blank(c)) {
            gap = !parts.arguments.empty();
            continue;
        }
        if (gap) {
            parts.arguments += ' ';
            gap = false;
        }
        parts.arguments += c;
    }
    return parts;
}

// Builds every combination of forms by extending each begun key with each node: MEASure:VOLTage?
// gives MEASURE:VOLTAGE?, MEASURE:VOLT?, MEAS:VOLTAGE? and MEAS:VOLT?.
std::vector<std::string> scpi_pattern::keys(std::size_t most) const {
    std::vector<std::string> made = {""};
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        const node& each = nodes_[i];
        const bool two = each.short_form != each.full;
        // The check comes before doubling: with most = 3 the example above passes its first node
        // (2 keys) and returns empty at the second (4).
        if (two && made.size() * 2 > most) {
            return {};
        }
        std::vector<std::string> longer;
        for (const std::string& begun : made) {
            // The first node has no colon before it, as header_key() takes the leading colon off.
            const std::string joint = i == 0 ? "" : ":";
            longer.push_back(begun + joint + each.full);
            if (two) {
                longer.push_back(begun + joint + each.short_form);
            }
        }
        made = std::move(longer);
    }
    for (std::string& each : made) {
        each += query_ ? "?" : "";
    }
    return made;
}

// Only one leading colon is taken off; blanks and the '?' stay as given.
std::string header_key(std::string_view header) {
    if (!header.empty() && header.front() == ':') {
        header.remove_prefix(1);
    }
    return upper(header);
}

// Sizes are compared first, then byte by byte in capitals, which agrees with arguments_key():
// arguments that are the same here have the same key.
bool same_arguments(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

std::string arguments_key(std::string_view arguments) { return upper(arguments); }

}  // namespace instrument_file
