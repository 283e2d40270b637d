// One instrument as the page sees it: its state, the commands sent to it and
// the traces taken from it, each a job on the instrument's own worker, so
// that every tab shares the one connection. Replies that are blocks go to
// the block store for their downloads.
#pragma once

#include <optional>
#include <string>

#include "downloads.h"
#include "http_server.h"
#include "instrument_worker.h"

namespace web {

class instrument_view {
public:
    /// Starts connecting at once, so that the page shows the identity from
    /// the start.
    instrument_view(const std::string& target, double timeout_seconds, block_store& blocks);

    /// Ends the instrument's jobs (the one under way has its wait ended)
    /// before the server they answer through goes.
    void stop() { worker_.reset(); }

    /// The fields of its state: "\"target\":...,\"identity\":...,...".
    std::string state_fields() const;

    /// POST .../command: sends the form's command, answers with the reply.
    void command(const http_request& request, http_respond respond);
    /// POST .../trace: takes a trace as the form asks.
    void trace(const http_request& request, http_respond respond);

private:
    std::string reply_fields(const std::string& command, reply_buffer reply);

    block_store& blocks_;
    std::optional<instrument_worker> worker_;
};

}  // namespace web
