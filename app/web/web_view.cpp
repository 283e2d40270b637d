#include "web_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "access.h"
#include "app/exchange/commands.h"
#include "app/exchange/reply_reader.h"
#include "app/pipeline/reply_pipeline.h"
#include "app/platform/interrupts.h"
#include "app/waveform/envelope.h"
#include "app/waveform/plot.h"
#include "app/waveform/samples.h"
#include "common/numbers.h"
#include "common/sample_type.h"
#include "common/text.h"
#include "downloads.h"
#include "http_server.h"
#include "instrument_worker.h"
#include "json.h"
#include "link/ieee_block.h"
#include "link/reply_buffer.h"
#include "net/net.h"
#include "page.h"

namespace web {

namespace {

// A reply to a command is kept whole for the page up to this size (larger
// ones are refused with a word on how to take them), and shown as text up
// to the second.
constexpr std::size_t MOST_KEPT_BYTES = 64 * 1024 * 1024;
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
// The newest block replies are kept for their downloads, this many at most,
// and for this long: a link that comes later says the block is gone.
constexpr std::size_t MOST_KEPT_BLOCKS = 8;
constexpr auto KEPT_BLOCK_LIFE = std::chrono::minutes(10);
// Columns of a trace: a canvas as wide as a large screen.
constexpr int MOST_COLUMNS = 8192;

http_response forbidden() {
    http_response response;
    response.status = 403;
    response.body = "Forbidden\n";
    return response;
}

// An answer to a request that showed the key.
http_response json_response(std::string body) {
    http_response response;
    response.content_type = "application/json";
    response.body = std::move(body);
    response.trusted = true;
    return response;
}

bool client_gone(const http_request& request) { return request.gone && request.gone->load(); }

// A block reply kept for its downloads, named by a token of its own that
// its links carry (they are followed without the key).
struct kept_block {
    std::string token;
    std::string command;
    std::shared_ptr<const reply_buffer> reply;  // the whole reply, its framing too
    std::chrono::steady_clock::time_point kept;
};

std::string state_json(const connection_state& state, const std::string& target) {
    return "\"target\":" + text::for_json(target) + ",\"identity\":" + text::for_json(state.identity) +
           ",\"open\":" + (state.open ? "true" : "false") +
           ",\"error\":" + text::for_json(state.error);
}

// The part of a request target before its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string query_of(std::string_view target) {
    const std::size_t question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
}

// An axis as the page draws it: its ends, and its ticks with their labels.
std::string axis_json(const waveform::axis& shown) {
    std::string out = "{\"low\":" + json_number(shown.shown.low) +
                      ",\"high\":" + json_number(shown.shown.high) + ",\"ticks\":[";
    for (const waveform::tick& each : shown.ticks) {
        out += (&each == shown.ticks.data() ? "[" : ",[") + json_number(each.at) + "," +
               text::for_json(each.label) + "]";
    }
    return out + "]}";
}

// The fields of a trace that was read whole: its count, its range, its
// axes and the least and greatest of each of `columns` columns.
std::string trace_fields(const waveform::envelope& values, const waveform::plot_labels& labels,
                         std::optional<waveform::range> y_shown, std::size_t columns) {
    const waveform::value_scale& scale = labels.scale;
    const waveform::plot_axes axes = waveform::axes_for(values, labels, y_shown);
    std::string out = ",\"count\":" + std::to_string(values.count());
    out += ",\"least\":" + json_number(values.least());
    out += ",\"greatest\":" + json_number(values.greatest());
    out += ",\"xinc\":" + json_number(scale.x_increment.value_or(0));
    out += ",\"xorigin\":" + json_number(scale.x_origin);
    out += ",\"x\":" + axis_json(axes.x) + ",\"y\":" + axis_json(axes.y);
    out += ",\"columns\":[";
    bool first = true;
    for (const auto& column : values.columns(columns)) {
        out += first ? "" : ",";
        first = false;
        out += column.any
                   ? "[" + json_number(column.least) + "," + json_number(column.greatest) + "]"
                   : "null";
    }
    return out + "]";
}

// What the page asks of a trace: the query, how its samples read, the
// columns and the labels of its axes, a fixed range of values where it
// keeps one.
struct trace_settings {
    std::string query;
    samples::sample_type type;
    waveform::plot_labels labels;
    std::optional<waveform::range> y_shown;
    std::size_t columns = 1000;
};

bool read_trace_settings(const std::string& body, trace_settings* settings, std::string* error) {
    const auto query = form_value(body, "query");
    const auto width_text = form_value(body, "width");
    const std::optional<int> width =
        width_text ? numbers::parse_count(*width_text, MOST_COLUMNS) : 1000;
    if (!query || query->empty() || query->find('\n') != std::string::npos ||
        !exchange::command_fits(*query)) {
        *error = "the trace's query is one line";
        return false;
    }
    if (!width) {
        *error = "the width is a whole number of columns from 1 to 8192";
        return false;
    }
    waveform::value_scale scale;
    if (!read_waveform(body, &settings->type, &scale, error)) {
        return false;
    }
    settings->query = *query;
    settings->columns = static_cast<std::size_t>(*width);
    settings->labels = waveform::labels_for(scale, "");
    settings->labels.y_unit = form_value(body, "unit").value_or("");
    const auto low = numbers::parse_real(form_value(body, "low").value_or(""));
    const auto high = numbers::parse_real(form_value(body, "high").value_or(""));
    if (low && high) {
        settings->y_shown = waveform::range{*low, *high};
    }
    return true;
}

class web_view {
public:
    web_view(const web_request& request, std::string key)
        : key_(std::move(key)), worker_(std::in_place, request.target, request.timeout_seconds) {
        // Connect at once, so that the page shows the identity from the start.
        worker_->post([](exchange::instrument_session&, bool) {});
    }

    /// Ends the instrument's jobs (the one under way has its wait ended by
    /// the interrupt) before the server they answer through goes.
    void stop() { worker_.reset(); }

    void set_served(served where) { served_ = std::move(where); }

    void answer(http_request request, http_respond respond) {
        if (!host_allowed(request.host, served_)) {
            return respond(forbidden());
        }
        const bool changes = request.method != "GET" && request.method != "HEAD";
        if (changes && !origin_allowed(request.origin, served_)) {
            return respond(forbidden());
        }
        const std::string_view path = path_of(request.target);
        // The key comes in a header the page sends (never a cookie, which
        // every port of the host would be sent), or in the address.
        const auto address_key = query_value(request.target, "key");
        if (path == "/" && request.method == "GET" && !address_key) {
            // The page alone holds nothing: opened again, it takes the key
            // it keeps in the tab.
            return respond(page());
        }
        if (path.substr(0, 12) == "/api/blocks/" && request.method == "GET") {
            return respond(download(path.substr(12), query_of(request.target)));
        }
        const bool shown = address_key ? same_key(*address_key, key_) : same_key(request.key, key_);
        if (!shown) {
            return respond(forbidden());
        }
        if (path == "/" && request.method == "GET") {
            http_response opened = page();
            opened.trusted = true;
            return respond(std::move(opened));
        }
        if (path == "/api/status" && request.method == "GET") {
            return respond(
                json_response("{" + state_json(worker_->state(), worker_->target()) + "}"));
        }
        if (path == "/api/command" && request.method == "POST") {
            return command(request, std::move(respond));
        }
        if (path == "/api/trace" && request.method == "POST") {
            return trace(request, std::move(respond));
        }
        http_response missing;
        missing.status = 404;
        missing.body = "Not found\n";
        respond(std::move(missing));
    }

private:
    http_response page() {
        http_response response;
        response.content_type = "text/html; charset=utf-8";
        // Scripts and styles of the page's own alone; nothing from elsewhere.
        response.headers.emplace_back(
            "Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'none'");
        response.body = page_html();
        return response;
    }

    void command(const http_request& request, http_respond respond) {
        const auto given = form_value(request.body, "command");
        if (!given || given->empty() || !exchange::command_fits(*given) ||
            given->find('\n') != std::string::npos) {
            return respond(json_response("{\"error\":\"a command is one line of at most 1 MiB\"}"));
        }
        // The job holds the worker it runs on, which outlives it: the view's
        // own handle on it is let go while the worker ends.
        instrument_worker* const worker = &*worker_;
        worker->post([this, worker, request, command = *given, respond](
                         exchange::instrument_session& session, bool open) {
            if (client_gone(request)) {
                return;  // nobody waits for it: it never reaches the instrument
            }
            if (!open) {
                return respond(
                    json_response("{" + state_json(worker->state(), worker->target()) + "}"));
            }
            const bool query = command.find('?') != std::string::npos;
            reply_buffer reply(MOST_KEPT_BYTES);
            const bool done = session.exchange(command + "\n", query ? reply_buffer::take : nullptr,
                                               query ? &reply : nullptr);
            worker->note(session, done);
            std::string out = "{" + state_json(worker->state(), worker->target());
            const int dropped = session.take_dropped_replies();
            if (dropped > 0) {
                out += ",\"dropped\":" + std::to_string(dropped);
            }
            if (done && !query) {
                out += ",\"kind\":\"sent\"";
            } else if (done) {
                out += reply_fields(command, std::move(reply));
            } else if (reply.stopped() == reply_buffer::limit::memory) {
                out += ",\"error\":" + text::for_json(exchange::stop_reason(reply));
            } else if (reply.stopped() == reply_buffer::limit::bytes) {
                out +=
                    ",\"error\":" + text::for_json(
                                        "the reply is longer than the 64 MiB the page keeps: take "
                                        "it with zelquip -c COMMAND --block -o FILE");
            }
            respond(json_response(out + "}"));
        });
    }

    void trace(const http_request& request, http_respond respond) {
        trace_settings asked;
        std::string error;
        if (!read_trace_settings(request.body, &asked, &error)) {
            return respond(json_response("{\"error\":" + text::for_json(error) + "}"));
        }
        instrument_worker* const worker = &*worker_;
        worker->post([worker, request, asked, respond](exchange::instrument_session& session,
                                                       bool open) {
            if (client_gone(request)) {
                return;
            }
            if (!open) {
                return respond(
                    json_response("{" + state_json(worker->state(), worker->target()) + "}"));
            }
            waveform::envelope values(asked.columns);
            pipeline::reply_pipeline reader(
                pipeline::samples_stage{asked.type, asked.labels.scale, &values});
            const bool done =
                session.exchange(asked.query + "\n", pipeline::reply_pipeline::take, &reader) &&
                reader.finish();
            // A reply that is no trace is the page's error, not the link's:
            // the connection stays in step only where the reply was read whole.
            const bool link_failed =
                !done && reader.problem().empty() && session.failure() != link_failure::none;
            worker->note(session, done || !link_failed);
            std::string out = "{" + state_json(worker->state(), worker->target());
            if (done) {
                out += trace_fields(values, asked.labels, asked.y_shown, asked.columns);
            } else if (!link_failed) {
                out += ",\"problem\":" + text::for_json(reader.problem());
            }
            respond(json_response(out + "}"));
        });
    }

    // The fields of a reply: a block's size and the token of its downloads,
    // or the text shown.
    std::string reply_fields(const std::string& command, reply_buffer reply) {
        const std::string_view whole = reply.view();
        const char* data = nullptr;
        std::size_t data_length = 0;
        if (!whole.empty() && whole.front() == '#' &&
            ieee_block::data_of(whole.data(), whole.size(), &data, &data_length)) {
            const std::size_t bytes = whole.size();
            const std::string token =
                keep_block(command, std::make_shared<const reply_buffer>(std::move(reply)));
            return ",\"kind\":\"block\",\"bytes\":" + std::to_string(bytes) +
                   ",\"data\":" + std::to_string(data_length) + ",\"token\":" + text::for_json(token);
        }
        const bool cut = whole.size() > MOST_SHOWN_BYTES;
        return ",\"kind\":\"text\",\"bytes\":" + std::to_string(whole.size()) +
               ",\"text\":" + text::for_json(shown_part(whole)) + ",\"cut\":" + (cut ? "true" : "false");
    }

    // Keeps a block reply for its downloads, the newest MOST_KEPT_BLOCKS
    // within MOST_KEPT_BYTES in all: the token its links carry.
    std::string keep_block(const std::string& command, std::shared_ptr<const reply_buffer> data) {
        const std::string token = new_key().value_or("");
        if (token.empty()) {
            return token;  // no random source: no links
        }
        const std::lock_guard<std::mutex> hold(blocks_mutex_);
        blocks_.push_back({token, command, std::move(data), std::chrono::steady_clock::now()});
        std::size_t total = 0;
        for (const kept_block& each : blocks_) {
            total += each.reply->size();
        }
        while (blocks_.size() > MOST_KEPT_BLOCKS ||
               (blocks_.size() > 1 && total > MOST_KEPT_BYTES)) {
            total -= blocks_.front().reply->size();
            blocks_.pop_front();
        }
        return token;
    }

    // The block whose token is `token`, while it is kept.
    std::optional<kept_block> kept(std::string_view token) {
        const std::lock_guard<std::mutex> hold(blocks_mutex_);
        const auto now = std::chrono::steady_clock::now();
        while (!blocks_.empty() && now - blocks_.front().kept > KEPT_BLOCK_LIFE) {
            blocks_.pop_front();
        }
        for (const kept_block& each : blocks_) {
            if (same_key(token, each.token)) {
                return each;
            }
        }
        return std::nullopt;
    }

    // GET /api/blocks/TOKEN.KIND: the block's data raw, as CSV or as SVG.
    http_response download(std::string_view name, const std::string& options) {
        const std::size_t dot = name.rfind('.');
        const std::string_view kind = dot == std::string_view::npos ? "" : name.substr(dot + 1);
        const std::optional<kept_block> found = kept(name.substr(0, dot));
        http_response response;
        if (!found) {
            response.status = 410;
            response.body = "This block is no longer kept: send its query again.\n";
            return response;
        }
        return block_download(found->reply, found->command, kind, options);
    }

    std::string key_;
    served served_;
    std::optional<instrument_worker> worker_;
    std::mutex blocks_mutex_;
    std::deque<kept_block> blocks_;  // oldest first; their data shared with downloads
};

}  // namespace

bool is_loopback(const std::string& host) {
    std::uint32_t address = 0;
    if (net::parse_ipv4(host.c_str(), &address)) {
        return (net::host_order(address) >> 24) == 127;
    }
    return host == "::1";
}

std::optional<web_request> parse_listen(std::string_view text, std::string* error) {
    web_request made;
    std::string_view port = text;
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
    if (port.empty() || (!number && port != "0")) {
        *error =
            "the port is a whole number from 0 to 65535, not '" + text::for_terminal(port) + "'";
        return std::nullopt;
    }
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
    web_view view(request, key);
    std::unique_ptr<http_server> server;
    try {
        server =
            std::make_unique<http_server>(request.host, request.port, http_limits{},
                                          [&view](http_request given, http_respond respond) {
                                              view.answer(std::move(given), std::move(respond));
                                          });
    } catch (const std::runtime_error& failure) {
        return fail("cannot serve on " + host_port(served{request.host, request.port, true}) +
                    ": " + failure.what());
    }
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
    server->run(
        [&status, &server] {
            status = app_platform::interrupted();
            if (status != 0) {
                server->stop();
            }
        },
        100);
    view.stop();
    server.reset();
    return status;
}

}  // namespace web
