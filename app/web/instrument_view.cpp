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
#include "traces.h"

namespace web {

namespace {

// A reply to a command is shown as text up to this size.
constexpr std::size_t MOST_SHOWN_BYTES = 1024 * 1024;

// The part of a text reply the page shows: all of it, or its first
// MOST_SHOWN_BYTES cut between characters, not inside one.
std::string_view shown_part(std::string_view reply) {
    if (reply.size() <= MOST_SHOWN_BYTES) {
        return reply;
    }
    std::size_t end = MOST_SHOWN_BYTES;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(reply[end]) & 0xc0) == 0x80;
         ++back) {
        --end;
    }
    if ((static_cast<unsigned char>(reply[end]) & 0xc0) == 0x80) {
        end = MOST_SHOWN_BYTES;  // no character at all: cut where the bound is
    }
    return reply.substr(0, end);
}

bool client_gone(const std::shared_ptr<const std::atomic<bool>>& gone) {
    return gone && gone->load();
}

std::string state_json(const connection_state& state, const std::string& target) {
    return "\"target\":" + text::for_json(target) +
           ",\"identity\":" + text::for_json(state.identity) +
           ",\"open\":" + (state.open ? "true" : "false") +
           ",\"error\":" + text::for_json(state.error);
}

}  // namespace

instrument_view::instrument_view(const std::string& target, double timeout_seconds,
                                 block_store& blocks, std::size_t most_kept_bytes)
    : blocks_(blocks), most_kept_bytes_(most_kept_bytes), worker_(std::in_place, target, timeout_seconds) {
    worker_->post([](exchange::instrument_session&, bool) {});
}

std::string instrument_view::state_fields() const {
    return state_json(worker_->state(), worker_->target());
}

void instrument_view::command(const http_request& request, http_respond respond) {
    const auto given = form_value(request.body, "command");
    if (!given || given->empty() || !exchange::command_fits(*given) ||
        given->find('\n') != std::string::npos) {
        return respond(json_response("{\"error\":\"a command is one line of at most 1 MiB\"}"));
    }
    send(*given, request.gone, [respond](std::string fields) {
        respond(json_response("{" + fields + "}"));
    });
}

void instrument_view::send(std::string command, std::shared_ptr<const std::atomic<bool>> gone,
                           std::function<void(std::string fields)> done) {
    // The job holds the worker it runs on, which outlives it: the view's
    // own handle on it is let go while the worker ends.
    instrument_worker* const worker = &*worker_;
    worker->post([this, worker, gone = std::move(gone), command = std::move(command),
                  done = std::move(done)](exchange::instrument_session& session, bool open) {
        if (client_gone(gone)) {
            return;  // nobody waits for it: it never reaches the instrument
        }
        if (!open) {
            return done(state_json(worker->state(), worker->target()));
        }
        const bool query = command.find('?') != std::string::npos;
        reply_buffer reply(most_kept_bytes_);
        const bool sent = session.exchange(command + "\n", query ? reply_buffer::take : nullptr,
                                           query ? &reply : nullptr);
        worker->note(session, sent);
        std::string out = state_json(worker->state(), worker->target());
        const int dropped = session.take_dropped_replies();
        if (dropped > 0) {
            out += ",\"dropped\":" + std::to_string(dropped);
        }
        if (sent && !query) {
            out += ",\"kind\":\"sent\"";
        } else if (sent) {
            out += reply_fields(command, std::move(reply));
        } else if (reply.stopped() == reply_buffer::limit::memory) {
            out += ",\"error\":" + text::for_json(exchange::stop_reason(reply));
        } else if (reply.stopped() == reply_buffer::limit::bytes) {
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
std::string instrument_view::reply_fields(const std::string& command, reply_buffer reply) {
    const std::string_view whole = reply.view();
    const char* data = nullptr;
    std::size_t data_length = 0;
    if (!whole.empty() && whole.front() == '#' &&
        ieee_block::data_of(whole.data(), whole.size(), &data, &data_length)) {
        const std::size_t bytes = whole.size();
        const std::string token =
            blocks_.keep(command, std::make_shared<const reply_buffer>(std::move(reply)));
        return ",\"kind\":\"block\",\"bytes\":" + std::to_string(bytes) +
               ",\"data\":" + std::to_string(data_length) + ",\"token\":" + text::for_json(token);
    }
    const bool cut = whole.size() > MOST_SHOWN_BYTES;
    return ",\"kind\":\"text\",\"bytes\":" + std::to_string(whole.size()) +
           ",\"text\":" + text::for_json(shown_part(whole)) +
           ",\"cut\":" + (cut ? "true" : "false");
}

void instrument_view::trace(const http_request& request, http_respond respond) {
    trace_settings asked;
    std::string error;
    if (!read_trace_settings(request.body, &asked, &error)) {
        return respond(json_response("{\"error\":" + text::for_json(error) + "}"));
    }
    instrument_worker* const worker = &*worker_;
    worker->post([worker, request, asked, respond](exchange::instrument_session& session,
                                                   bool open) {
        if (client_gone(request.gone)) {
            return;
        }
        if (!open) {
            return respond(json_response("{" + state_json(worker->state(), worker->target()) + "}"));
        }
        const trace_taken taken = take_trace(session, asked);
        worker->note(session, !taken.link_failed);
        respond(json_response("{" + state_json(worker->state(), worker->target()) + taken.fields +
                              "}"));
    });
}

}  // namespace web
