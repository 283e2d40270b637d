// Who may use the web view: the key that the page's address carries and its
// cookie keeps, the Host a request names (against DNS rebinding) and the
// Origin of a request that changes something (against other sites' pages).
// Plain functions of text, so that each rule is tested on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

/// Random bytes in a key: 256 bits, written as 64 hexadecimal digits.
constexpr std::size_t KEY_BYTES = 32;
/// The shortest key a key file may hold (128 bits as hexadecimal digits).
constexpr std::size_t SHORTEST_KEY = 32;

/// A new key from the system's random source; nullopt when it gives none.
std::optional<std::string> new_key();

/// Reads a key file: its first line, at least SHORTEST_KEY characters of
/// letters, digits, '-' and '_'. On POSIX systems the file must be readable
/// by its owner alone (0600 or 0400). nullopt with the reason in `error`.
std::optional<std::string> read_key_file(const std::string& path, std::string* error);

/// Whether `given` is `key`, in time that does not depend on where they
/// differ.
bool same_key(std::string_view given, std::string_view key);

/// The value of cookie `name` in a Cookie header ("" when there is none).
std::string cookie_value(std::string_view header, std::string_view name);

/// The value of `name` in a request target's query ("/?key=K&x=1"),
/// percent-decoded; nullopt when it is not there.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

/// The name under which the key is kept in the browser: one per port, so
/// that two views on one host keep a key each.
std::string cookie_name(int port);

/// What a request must name to be let in.
struct served {
    std::string host;  // as the server's address is written: "127.0.0.1", "::1", "scope-pc"
    int port = 0;
    bool loopback = true;  // bound to a loopback address
};

/// The server's own address as a Host header writes it: "127.0.0.1:8080",
/// "[::1]:8080".
std::string host_port(const served& server);

/// Whether a request's Host header names this server. A loopback server
/// also answers to "localhost" and the loopback addresses on its port; any
/// server to an IP address written out (which no rebinding can name) on
/// its port. Any other name is refused: a page of another site that
/// rebinds its name to this address names its own host.
bool host_allowed(std::string_view host, const served& server);

/// Whether a request that changes something may come from `origin` (the
/// Origin header; empty when there is none, as from a program rather than a
/// page): only the page's own, "http://" and a Host that host_allowed takes.
bool origin_allowed(std::string_view origin, const served& server);

/// Percent-decodes a form or query value ('+' is a space); nullopt when a
/// '%' is not followed by two hexadecimal digits.
std::optional<std::string> percent_decoded(std::string_view text);

/// The value of `name` in a form body ("a=1&b=two"), percent-decoded;
/// nullopt when it is not there or cannot be decoded.
std::optional<std::string> form_value(std::string_view body, std::string_view name);

}  // namespace web
