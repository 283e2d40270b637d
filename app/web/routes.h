// What each request to the web view gets: the rules of access first (Host,
// Origin, the key), then the pages, the instruments' routes and the block
// downloads. One instrument is served on today's single page; several (or
// a scan's) as a rack: an overview page with a tile for each, and each
// instrument's own page at /i/N/.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "access.h"
#include "downloads.h"
#include "http_server.h"
#include "instrument_view.h"
#include "rack_feed.h"
#include "web_view.h"

namespace web {

class web_routes {
public:
    web_routes(const web_request& request, std::string key);
    ~web_routes();

    /// Where the server listens, once it does: what requests must name.
    void set_served(served where) { served_ = std::move(where); }

    /// Ends the scan and the instruments' jobs before the server goes.
    void stop();

    void answer(http_request request, http_respond respond);

    /// Whether the request carries this server's key (in its header or its
    /// address).
    bool shows_key(const http_request& request) const;

private:
    instrument_view* instrument(std::size_t index);
    std::string rack_json();
    void instrument_route(std::size_t index, std::string_view rest, const http_request& request,
                          http_respond respond);
    void rack_command(const http_request& request, http_respond respond);
    void rack_traces(const http_request& request, http_respond respond);
    void start_scan();
    void add(const std::string& target);

    std::string key_;
    served served_;
    double timeout_seconds_;
    bool single_;  // one target: today's page at /
    std::optional<scan::address_range> scan_;
    std::string scan_range_;  // as given
    int parallel_;
    block_store blocks_;
    rack_feed feed_;
    std::mutex rack_mutex_;
    // Never shrinks while serving: an instrument's index is its name in the
    // routes.
    std::deque<std::unique_ptr<instrument_view>> rack_;
    bool scanning_ = false;  // under rack_mutex_
    bool stopping_ = false;  // under rack_mutex_
    std::thread scan_thread_;
};

}  // namespace web
