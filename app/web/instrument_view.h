// One instrument as the page sees it: its state, the commands sent to it and
// the traces taken from it, each a job on the instrument's own worker, so
// that every tab shares the one connection. Replies that are blocks go to
// the block store for their downloads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "downloads.h"
#include "http_server.h"
#include "instrument_worker.h"
#include "traces.h"

namespace web {

class instrument_view {
public:
    /// Starts connecting at once, so that the page shows the identity from
    /// the start. A reply to a command is kept whole up to `most_kept_bytes`.
    instrument_view(const std::string& target, double timeout_seconds, block_store& blocks,
                    std::size_t most_kept_bytes = block_store::MOST_BYTES);

    /// Ends the instrument's jobs (the one under way has its wait ended)
    /// before the server they answer through goes.
    void stop() { worker_.reset(); }

    /// The fields of its state: "\"target\":...,\"identity\":...,...",
    /// the identity cut to `most_identity_bytes` (0: whole).
    std::string state_fields(std::size_t most_identity_bytes = 0) const;
    /// What changes from moment to moment: "\"open\":...,\"error\":...,
    /// \"busy\":SECONDS,\"quiet\":SECONDS" (how long the job under way has
    /// waited; since the instrument last answered in full, null: never).
    std::string live_fields() const;

    const std::string& target() const { return worker_->target(); }

    /// POST .../command: sends the form's command, answers with the reply.
    void command(const http_request& request, http_respond respond);
    /// Sends `command` (one line, checked by the caller), after the jobs
    /// before it, and gives the fields of the answer (its state, the reply,
    /// a text shown in at most `most_shown_bytes` of JSON) to `done` on the
    /// worker's thread; a command whose client is `gone` by then is dropped unsent,
    /// `done` never called.
    void send(std::string command, std::shared_ptr<const std::atomic<bool>> gone,
              std::function<void(std::string fields)> done,
              std::size_t most_shown_bytes = MOST_SHOWN_BYTES);
    /// POST .../trace: takes a trace as the form asks.
    void trace(const http_request& request, http_respond respond);
    /// Takes a trace after the jobs before it and gives it to `done` on the
    /// worker's thread (not done, with no fields, where no connection could
    /// be opened), unless the client is `gone` by then.
    void take(trace_settings asked, std::shared_ptr<const std::atomic<bool>> gone,
              std::function<void(trace_taken taken)> done);

    /// A reply to a command is shown as text up to this size (as JSON).
    static constexpr std::size_t MOST_SHOWN_BYTES = 1024 * 1024;

private:
    std::string reply_fields(const std::string& command, reply_buffer reply,
                             std::size_t most_shown_bytes);

    block_store& blocks_;
    std::size_t most_kept_bytes_;
    std::optional<instrument_worker> worker_;
};

}  // namespace web
