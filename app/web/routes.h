// What each request to the web view gets: the rules of access first (Host,
// Origin, the key), then the page, the instrument's routes and the block
// downloads.
#pragma once

#include <string>

#include "access.h"
#include "downloads.h"
#include "http_server.h"
#include "instrument_view.h"
#include "web_view.h"

namespace web {

class web_routes {
public:
    web_routes(const web_request& request, std::string key);

    /// Where the server listens, once it does: what requests must name.
    void set_served(served where) { served_ = std::move(where); }

    /// Ends the instruments' jobs before the server goes.
    void stop() { instrument_.stop(); }

    void answer(http_request request, http_respond respond);

private:
    std::string key_;
    served served_;
    block_store blocks_;
    instrument_view instrument_;
};

}  // namespace web
