/*
 * Turns the page's command and trace requests into jobs on the instrument's worker, and their
 * results into JSON fields without braces, which callers wrap. command() checks the form and hands
 * the line to send(), whose job drops the work if the client has left, reads a reply only for a
 * query, and describes either the reply or the first failure that applies. A reply that parses as
 * an IEEE block goes to the block store and is answered with a token; any other reply is shown as
 * text bounded in its JSON size. trace() and take() follow the same path for traces, and the state
 * fields come from a snapshot of the worker.
 */
#include "instrument_view.h"

#include <memory>
#include <utility>

#include "access.h"
#include "app/exchange/commands.h"
#include "app/exchange/reply_reader.h"
#include "common/text.h"
#include "json.h"
#include "link/ieee_block.h"
#include "link/reply_buffer.h"
#include "reply_deadline.h"
#include "traces.h"

namespace web {

namespace {

// The part of a text the page shows: all of it, or its first `most` bytes
// cut between characters, not inside one.
std::string_view shown_part(std::string_view reply, std::size_t most) {
    // When the size is over `most`, reply[most] exists, so the loop below may read it.
    if (reply.size() <= most) {
        return reply;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx, so this steps back to the lead byte of a
    // character that `most` would split. For example, "aé" is 'a', 0xC3, 0xA9; with most 2,
    // reply[2] is 0xA9, so end becomes 1, and the result is "a".
    std::size_t end = most;
    for (int back = 0;
         back < 3 && end > 0 && (static_cast<unsigned char>(reply[end]) & 0xc0) == 0x80; ++back) {
        --end;
    }
    // After three steps back, or at the start, the byte can still be a continuation byte; the cut
    // then falls at the bound itself.
    if ((static_cast<unsigned char>(reply[end]) & 0xc0) == 0x80) {
        end = most;  // no character at all: cut where the bound is
    }
    return reply.substr(0, end);
}

// A request with no flag counts as still present.
bool client_gone(const std::shared_ptr<const std::atomic<bool>>& gone) {
    return gone && gone->load();
}

// The times are cut to whole seconds, so 2.7 s shows as 2; a quiet_seconds of -1 becomes null.
std::string live_json(const connection_state& state) {
    return std::string("\"open\":") + (state.open ? "true" : "false") +
           ",\"error\":" + text::for_json(state.error) +
           ",\"busy\":" + std::to_string(static_cast<int>(state.busy_seconds)) + ",\"quiet\":" +
           (state.quiet_seconds < 0 ? std::string("null")
                                    : std::to_string(static_cast<int>(state.quiet_seconds)));
}

// With 0, the identity is shown whole; identity_cut appears only when bytes were dropped, and the
// commas keep live_json's fields joined in both cases.
std::string state_json(const connection_state& state, const std::string& target,
                       std::size_t most_identity_bytes = 0) {
    const std::string_view identity = most_identity_bytes == 0
                                          ? std::string_view(state.identity)
                                          : shown_part(state.identity, most_identity_bytes);
    return "\"target\":" + text::for_json(target) + ",\"identity\":" + text::for_json(identity) +
           (identity.size() < state.identity.size() ? ",\"identity_cut\":true," : ",") +
           live_json(state);
}

}  // namespace

instrument_view::instrument_view(const std::string& target, double timeout_seconds,
                                 block_store& blocks, std::size_t most_kept_bytes)
    : blocks_(blocks),
      most_kept_bytes_(most_kept_bytes),
      worker_(std::in_place, target, timeout_seconds) {
    // An empty job is posted so that the worker opens the connection, and asks *IDN?, before any
    // command arrives.
    worker_->post([](exchange::instrument_session&, bool) {});
}

std::string instrument_view::state_fields(std::size_t most_identity_bytes) const {
    return state_json(worker_->state(), worker_->target(), most_identity_bytes);
}

std::string instrument_view::live_fields() const { return live_json(worker_->state()); }

void instrument_view::command(const http_request& request, http_respond respond) {
    const auto given = form_value(request.body, "command");
    // A newline is refused because send() adds its own, and a second line would go out as a
    // separate command.
    if (!given || given->empty() || !exchange::command_fits(*given) ||
        given->find('\n') != std::string::npos) {
        return respond(json_response("{\"error\":\"a command is one line of at most 1 MiB\"}"));
    }
    send(*given, request.gone,
         [respond](std::string fields) { respond(json_response("{" + fields + "}")); });
}

void instrument_view::send(std::string command, std::shared_ptr<const std::atomic<bool>> gone,
                           std::function<void(std::string fields)> done,
                           std::size_t most_shown_bytes) {
    // The job holds the worker it runs on, which outlives it: the view's
    // own handle on it is let go while the worker ends.
    instrument_worker* const worker = &*worker_;
    // Capturing `this` lets the job reach most_kept_bytes_ and blocks_; stop() joins the worker's
    // thread when it ends the worker.
    worker->post([this, worker, gone = std::move(gone), command = std::move(command),
                  done = std::move(done),
                  most_shown_bytes](exchange::instrument_session& session, bool open) {
        if (client_gone(gone)) {
            // `done` is not called on this path, so the response is never given.
            return;  // nobody waits for it: it never reaches the instrument
        }
        if (!open) {
            return done(state_json(worker->state(), worker->target()));
        }
        // Any '?' marks a query; other commands pass no reader, so nothing is waited for after
        // them.
        const bool query = command.find('?') != std::string::npos;
        reply_buffer reply(most_kept_bytes_);
        // The deadline wraps the buffer's reader, and ends the read after the session's timeout.
        reply_deadline deadline(session.timeout_seconds(), reply_buffer::take, &reply);
        // An instrument that closed the connection while it was idle gets
        // the command again on a new one.
        const bool sent =
            session.exchange(command + "\n", query ? reply_deadline::take : nullptr,
                             query ? &deadline : nullptr, [worker] { return worker->reopen(); });
        // note() closes the session on failure, so the state read next already reflects this
        // exchange.
        worker->note(session, sent);
        std::string out = state_json(worker->state(), worker->target());
        // The count appears only when it is above zero.
        const int dropped = session.take_dropped_replies();
        if (dropped > 0) {
            out += ",\"dropped\":" + std::to_string(dropped);
        }
        // On failure, the checks run in order: the deadline, then the memory limit, then the byte
        // bound. When none applies, the error that note() recorded in the state fields stands
        // alone.
        if (sent && !query) {
            out += ",\"kind\":\"sent\"";
        } else if (sent) {
            out += reply_fields(command, std::move(reply), most_shown_bytes);
        } else if (deadline.passed()) {
            out += ",\"error\":" + text::for_json(deadline.words());
        } else if (reply.stopped() == reply_buffer::limit::memory) {
            out += ",\"error\":" + text::for_json(exchange::stop_reason(reply));
        } else if (reply.stopped() == reply_buffer::limit::bytes) {
            // The shift gives whole MiB: a bound of 16777216 bytes shows as 16.
            out += ",\"error\":" +
                   text::for_json("the reply is longer than the " +
                                  std::to_string(most_kept_bytes_ >> 20) +
                                  " MiB the page keeps: take it with zelquip -c COMMAND "
                                  "--block -o FILE");
        }
        done(std::move(out));
    });
}

// The fields of a reply: a block's size and the token of its downloads, or
// the text shown.
std::string instrument_view::reply_fields(const std::string& command, reply_buffer reply,
                                          std::size_t most_shown_bytes) {
    const std::string_view whole = reply.view();
    const char* data = nullptr;
    std::size_t data_length = 0;
    // A reply counts as a block only when it starts with '#' and its header parses, which also
    // finds the data's position and length.
    if (!whole.empty() && whole.front() == '#' &&
        ieee_block::data_of(whole.data(), whole.size(), &data, &data_length)) {
        // `whole` points into `reply`, so its size is taken before the next line moves the buffer
        // into the store. `bytes` counts the header, while `data` counts only the payload.
        const std::size_t bytes = whole.size();
        const std::string token =
            blocks_.keep(command, std::make_shared<const reply_buffer>(std::move(reply)));
        return ",\"kind\":\"block\",\"bytes\":" + std::to_string(bytes) +
               ",\"data\":" + std::to_string(data_length) + ",\"token\":" + text::for_json(token);
    }
    // The bound is on the text as JSON has it: a byte may take six there.
    std::size_t shown = 0;
    // `shown` returns how many of the reply's bytes fit into most_shown_bytes of JSON, so `cut`
    // compares it with the whole reply.
    std::string text = text::for_json(whole, most_shown_bytes, &shown);
    const bool cut = shown < whole.size();
    return ",\"kind\":\"text\",\"bytes\":" + std::to_string(whole.size()) + ",\"text\":" + text +
           ",\"cut\":" + (cut ? "true" : "false");
}

void instrument_view::trace(const http_request& request, http_respond respond) {
    trace_settings asked;
    std::string error;
    // A malformed form is answered with the parser's words, and nothing is posted.
    if (!read_trace_settings(request.body, &asked, &error)) {
        return respond(json_response("{\"error\":" + text::for_json(error) + "}"));
    }
    instrument_worker* const worker = &*worker_;
    // What does not change (the target, the identity) is not repeated with
    // each trace: the page asks for it with the status.
    take(std::move(asked), request.gone, [worker, respond](trace_taken taken) {
        // Only the live fields are read, at the moment the trace is done.
        respond(json_response("{" + live_json(worker->state()) + taken.fields + "}"));
    });
}

void instrument_view::take(trace_settings asked, std::shared_ptr<const std::atomic<bool>> gone,
                           std::function<void(trace_taken taken)> done) {
    instrument_worker* const worker = &*worker_;
    // This job captures the worker but not the view.
    worker->post([worker, asked = std::move(asked), gone = std::move(gone), done = std::move(done)](
                     exchange::instrument_session& session, bool open) {
        if (client_gone(gone)) {
            return;
        }
        if (!open) {
            // With no connection, a default trace_taken is given, and its fields are empty.
            return done(trace_taken{});
        }
        trace_taken taken = take_trace(session, asked, [worker] { return worker->reopen(); });
        // A link failure is noted as a failure, which closes the connection before the next job.
        worker->note(session, !taken.link_failed);
        done(std::move(taken));
    });
}

}  // namespace web
