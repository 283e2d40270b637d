/*
 * Parses the listen text into a host and a port, then serves the page until an interrupt. run_web
 * takes the key from a file or makes a new one, builds the routes, and starts the server with them
 * as both its handler and its trust test. It then prints where to browse, and stops the routes'
 * instrument work before it destroys the server.
 */
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "access.h"
#include "app/platform/interrupts.h"
#include "common/numbers.h"
#include "common/text.h"
#include "http_server.h"
#include "net/net.h"
#include "routes.h"
#include "web_view.h"

namespace web {

bool is_loopback(const std::string& host) {
    std::uint32_t address = 0;
    if (net::parse_ipv4(host.c_str(), &address)) {
        // Any 127.x.y.z counts as loopback; for IPv6, only the exact text "::1" does.
        return (net::host_order(address) >> 24) == 127;
    }
    return host == "::1";
}

std::optional<web_request> parse_listen(std::string_view text, std::string* error) {
    web_request made;
    std::string_view port = text;
    // rfind finds the port's colon after an IPv6 address: "[::1]:8080" gives host "[::1]", then
    // "::1", and port "8080". Text with no colon is a port alone, and the host is left unset.
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string_view::npos) {
            *error = "an IPv6 address to listen on goes in brackets: [::1]:8080";
            return std::nullopt;
        }
        net::endpoint parsed;
        if (!net::numeric_endpoint(std::string(host), 0, &parsed)) {
            *error = "the address to listen on is an IPv4 or IPv6 address, not '" +
                     text::for_terminal(host) + "'";
            return std::nullopt;
        }
        made.host = std::string(host);
    }
    const auto number = numbers::parse_count(std::string(port), 65535);
    // "0" is accepted through the second test even where parse_count gives nothing for it, and an
    // empty port such as "host:" is refused.
    if (port.empty() || (!number && port != "0")) {
        *error =
            "the port is a whole number from 0 to 65535, not '" + text::for_terminal(port) + "'";
        return std::nullopt;
    }
    // Port 0 leaves the choice of a free port to the server.
    made.port = number ? static_cast<int>(*number) : 0;
    return made;
}

int run_web(const web_request& request) {
    const auto fail = [](const std::string& why) {
        std::fprintf(stderr, "zelquip: %s\n", why.c_str());
        return 1;
    };
    std::string key;
    if (!request.key_file.empty()) {
        std::string error;
        const auto read = read_key_file(request.key_file, &error);
        if (!read) {
            return fail(text::for_terminal(request.key_file) + ": " + error);
        }
        key = *read;
    } else if (const auto made = new_key()) {
        key = *made;
    } else {
        return fail("the system's random source gave no key");
    }
    app_platform::watch_interrupts();
    // The lambdas hold `view` by reference; the server is reset before `view` goes out of scope.
    web_routes view(request, key);
    std::unique_ptr<http_server> server;
    try {
        server = std::make_unique<http_server>(
            request.host, request.port, http_limits{},
            [&view](http_request given, http_respond respond) {
                view.answer(std::move(given), std::move(respond));
            },
            [&view](const http_request& given) { return view.shows_key(given); });
    } catch (const std::runtime_error& failure) {
        return fail("cannot serve on " + host_port(served{request.host, request.port, true}) +
                    ": " + failure.what());
    }
    // The port is the server's own, so a request for 0 prints the one that was chosen.
    served where{request.host, server->port(), is_loopback(request.host)};
    view.set_served(where);
    if (!where.loopback) {
        std::fprintf(stderr,
                     "zelquip: serving on %s, which others can reach: the key is the only guard, "
                     "and the traffic is not encrypted\n",
                     request.host.c_str());
    }
    // A key from a file is the owner's already, and is kept out of what
    // may be a service's log.
    if (request.key_file.empty()) {
        std::printf("http://%s/?key=%s\n", host_port(where).c_str(), key.c_str());
    } else {
        std::printf("http://%s/\n", host_port(where).c_str());
    }
    std::fflush(stdout);
    int status = 0;
    // Every 100 ms, the tick polls for an interrupt; a nonzero value stops the server and becomes
    // the exit status.
    server->run(
        [&status, &server] {
            status = app_platform::interrupted();
            if (status != 0) {
                server->stop();
            }
        },
        100);
    // The instrument's jobs answer through the server, so they are ended before it is destroyed.
    view.stop();
    server.reset();
    return status;
}

}  // namespace web
