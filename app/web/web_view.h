// zelquip --web: instruments in a browser, served by zelquip itself: one
// instrument's page, or the rack's overview with a page for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/scan.h"

namespace web {

struct web_request {
    std::string host = "127.0.0.1";  // where the page is served
    int port = 0;                    // 0: a free port
    std::vector<std::string> targets;  // the instruments, as the consoles take them
    /// --scan RANGE: the instruments that a scan of it finds (and later
    /// scans, asked for in the page), in place of targets.
    std::optional<scan::address_range> scan;
    std::string scan_range;  // as given
    int parallel = 256;      // the scan's connections at once
    std::string key_file;            // "": a new random key
    bool public_ok = false;          // --web-public: a host other than loopback
    double timeout_seconds = 3;
    bool quiet = false;
};

/// Reads "[HOST:]PORT": PORT alone, "HOST:PORT" (an IPv4 address) or
/// "[::1]:PORT"; nullopt with the reason in `error`.
std::optional<web_request> parse_listen(std::string_view text, std::string* error);

/// Whether `host` (an address, as parse_listen gives it) is a loopback one.
bool is_loopback(const std::string& host);

/// Serves the page until Ctrl-C or a request to terminate; the exit status
/// (130, 143; 1 when it cannot begin).
int run_web(const web_request& request);

}  // namespace web
