/*
 * Decides what an HTTP request may do on this server. It makes random hex keys and reads a key
 * from a private file, checking its length and characters, and compares a given key against it
 * byte by byte. It pulls a key or other value out of a Cookie header, a form body or a query
 * string, and checks Host and Origin header values against the host and port in `served`. Nothing
 * here keeps state between calls; every function works only on its arguments.
 */
#include "access.h"

#include "app/platform/files.h"
#include "app/platform/random.h"
#include "net/net.h"

namespace web {

namespace {

// Returns 0-15 for a hex digit of either case and -1 for anything else.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Key characters are ASCII letters, digits, '-' and '_'.
bool key_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Splits "host:port" or "[v6]:port"; false when it is neither.
bool split_host_port(std::string_view text, std::string_view* host, int* port) {
    // A Host without a port names the scheme's default: browsers leave
    // port 80 out.
    constexpr int default_port = 80;
    // "[::1]:8080" gives host "::1" and port 8080. "[::1]" alone gives port 80. Anything other
    // than ':' after ']' is refused.
    std::size_t colon = std::string_view::npos;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos ||
            (close + 1 < text.size() && text[close + 1] != ':')) {
            return false;
        }
        *host = text.substr(1, close - 1);
        if (close + 1 == text.size()) {
            *port = default_port;
            return !host->empty();
        }
        colon = close + 1;
    } else {
        // Without brackets, a second colon is refused, so an IPv6 address must be bracketed.
        colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *host = text;
            *port = default_port;
            return !host->empty();
        }
        if (text.find(':') != colon) {
            return false;
        }
        *host = text.substr(0, colon);
    }
    const std::string_view digits = text.substr(colon + 1);
    // Five digits at most keep `value` within 99999, so the int cannot overflow. The port is
    // compared to the server's port later.
    if (digits.empty() || digits.size() > 5) {
        return false;
    }
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    *port = value;
    return !host->empty();
}

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only ASCII capitals are folded, so the comparison ignores case only for ASCII names.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool is_ip_literal(std::string_view host) {
    // The address parsed is discarded; only whether net::numeric_endpoint accepts the text
    // matters.
    net::endpoint ignored;
    return net::numeric_endpoint(std::string(host), 0, &ignored);
}

bool is_loopback_name(std::string_view host) {
    if (lower_equal(host, "localhost") || host == "::1") {
        return true;
    }
    // A name beginning "127." must also parse as a numeric address, so "127.example" is not
    // loopback.
    return host.substr(0, 4) == "127." && is_ip_literal(host);
}

}  // namespace

std::optional<std::string> new_key() {
    // Each of the KEY_BYTES random bytes becomes two lowercase hex digits (0xA7 gives "a7"). No
    // key is made if the random source fails.
    unsigned char bytes[KEY_BYTES];
    if (!app_platform::random_bytes(bytes, sizeof bytes)) {
        return std::nullopt;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char b : bytes) {
        key += digits[b >> 4];
        key += digits[b & 15];
    }
    return key;
}

std::optional<std::string> read_key_file(const std::string& path, std::string* error) {
    // A key, its line end and some room: a larger file holds no key.
    constexpr std::size_t most_bytes = 4096;
    std::string text;
    std::string reason;
    if (!app_platform::read_private_file(path, most_bytes, &text, &reason)) {
        *error = "the key file " + reason;
        return std::nullopt;
    }
    // Only the first line counts. An empty line is checked before trimming, so a line of spaces
    // passes here and fails the length check.
    std::string line = text.substr(0, text.find('\n'));
    if (line.empty()) {
        *error = "cannot read the key file, or it is empty";
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    if (line.size() < SHORTEST_KEY || line.size() > 1024) {
        *error = "the key in the key file must be 32 to 1024 characters long";
        return std::nullopt;
    }
    for (const char c : line) {
        if (!key_character(c)) {
            *error = "the key file's key may hold only letters, digits, '-' and '_'";
            return std::nullopt;
        }
    }
    return line;
}

// The loop runs over the whole key, padding a short given text with NUL, and ORs each XOR into
// `difference`. Given "abc" against key "abd", 'c' ^ 'd' = 7 ≠ 0. A length mismatch alone sets 1,
// and an empty key never matches.
bool same_key(std::string_view given, std::string_view key) {
    // Every byte of the key is looked at whatever the given text is.
    unsigned difference = given.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char g = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(g ^ key[i]);
    }
    return difference == 0 && !key.empty();
}

// Pairs split on ';' and lose leading spaces. The first pair whose name matches exactly is
// returned undecoded; an absent cookie and an empty value both give "".
std::string cookie_value(std::string_view header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        std::string_view pair = header.substr(at, end - at);
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        const std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            return std::string(pair.substr(equals + 1));
        }
        at = end + 1;
    }
    return "";
}

// '+' becomes a space and %XX a byte: "a%2Fb" gives "a/b". A '%' without two hex digits after it
// makes the whole value fail.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> form_value(std::string_view body, std::string_view name) {
    std::size_t at = 0;
    // `<=` lets an empty body, or a trailing '&', still be looked at as one last empty pair. Names
    // are compared before any decoding, and a pair without '=' gives an empty value.
    while (at <= body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        const std::string_view pair = body.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        if (key == name) {
            return percent_decoded(equals == std::string_view::npos ? std::string_view()
                                                                    : pair.substr(equals + 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    // A fragment after '#' is not part of the query.
    query = query.substr(0, query.find('#'));
    return form_value(query, name);
}

// One cookie name per port, since browsers share a host's cookies across its ports.
std::string cookie_name(int port) { return "zelquip_key_" + std::to_string(port); }

std::string host_port(const served& server) {
    // A host holding ':' is IPv6 and gets brackets: "::1" on 8080 gives "[::1]:8080".
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

bool host_allowed(std::string_view host, const served& server) {
    std::string_view name;
    int port = 0;
    // The port must match the server's port, with a missing port taken as 80.
    if (!split_host_port(host, &name, &port) || port != server.port) {
        return false;
    }
    if (lower_equal(name, server.host)) {
        return true;
    }
    // A loopback server also takes any loopback name. Any other server takes a numeric address,
    // but no name except its own host.
    if (server.loopback && is_loopback_name(name)) {
        return true;
    }
    return !server.loopback && is_ip_literal(name);
}

bool origin_allowed(std::string_view origin, const served& server) {
    if (origin.empty()) {
        return true;
    }
    constexpr std::string_view scheme = "http://";
    if (origin.substr(0, scheme.size()) != scheme) {
        return false;
    }
    return host_allowed(origin.substr(scheme.size()), server);
}

}  // namespace web
