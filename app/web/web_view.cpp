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
#include "app/console/block_filter.h"
#include "app/console/commands.h"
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
    std::shared_ptr<const std::string> data;
    std::chrono::steady_clock::time_point kept;
};

std::string state_json(const connection_state& state, const std::string& target) {
    return "\"target\":" + json_string(target) + ",\"identity\":" + json_string(state.identity) +
           ",\"open\":" + (state.open ? "true" : "false") +
           ",\"error\":" + json_string(state.error);
}

// The part of a request target before its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string query_of(std::string_view target) {
    const std::size_t question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
}

// A trace as it streams past: the block framing taken off, the samples
// decoded and gathered in an envelope, so that a record of any size costs
// the same memory.
struct trace_reader {
    trace_reader(waveform::sample_type of, waveform::value_scale scaled, std::size_t width)
        : type(of), scale(scaled), values(width), decoder(of), filter(emit, this) {}

    static bool emit(void* context, const char* data, std::size_t length) {
        auto* self = static_cast<trace_reader*>(context);
        if (self->data_bytes == 0) {
            const std::string problem =
                waveform::whole_samples_problem(self->filter.announced(), self->type);
            if (!problem.empty()) {
                self->problem = problem;
                return false;
            }
        }
        self->data_bytes += length;
        self->decoder.feed_runs(
            data, length, [self](double sample) { self->values.add(self->scale.value(sample)); },
            [self](const unsigned char* run, std::size_t count) {
                self->values.add_samples(run, count, self->type, self->scale);
            });
        return true;
    }

    static int take(void* context, const char* data, int length) {
        auto* self = static_cast<trace_reader*>(context);
        if (!self->filter.feed(data, static_cast<std::size_t>(length))) {
            if (self->problem.empty()) {
                self->problem = self->filter.error();
            }
            return -1;
        }
        return 0;
    }

    waveform::sample_type type;
    waveform::value_scale scale;
    waveform::envelope values;
    waveform::sample_decoder decoder;
    console::block_filter filter;
    std::uint64_t data_bytes = 0;
    std::string problem;
};

// The fields of a trace that was read whole: its count, its range, its
// time axis and the least and greatest of each of `columns` columns.
std::string trace_fields(const waveform::envelope& values, const waveform::value_scale& scale,
                         std::size_t columns) {
    std::string out = ",\"count\":" + std::to_string(values.count());
    out += ",\"least\":" + json_number(values.least());
    out += ",\"greatest\":" + json_number(values.greatest());
    out += ",\"xinc\":" + json_number(scale.x_increment.value_or(0));
    out += ",\"xorigin\":" + json_number(scale.x_origin);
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

int keep_reply(void* context, const char* data, int length) {
    auto* kept = static_cast<std::string*>(context);
    if (kept->size() + static_cast<std::size_t>(length) > MOST_KEPT_BYTES) {
        return -1;
    }
    kept->append(data, static_cast<std::size_t>(length));
    return 0;
}

class web_view {
public:
    web_view(const web_request& request, std::string key)
        : key_(std::move(key)), worker_(std::in_place, request.target, request.timeout_seconds) {
        // Connect at once, so that the page shows the identity from the start.
        worker_->post([](console::instrument_session&, bool) {});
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
        if (!given || given->empty() || !console::command_fits(*given) ||
            given->find('\n') != std::string::npos) {
            return respond(json_response("{\"error\":\"a command is one line of at most 1 MiB\"}"));
        }
        // The job holds the worker it runs on, which outlives it: the view's
        // own handle on it is let go while the worker ends.
        instrument_worker* const worker = &*worker_;
        worker->post([this, worker, request, command = *given, respond](
                         console::instrument_session& session, bool open) {
            if (client_gone(request)) {
                return;  // nobody waits for it: it never reaches the instrument
            }
            if (!open) {
                return respond(
                    json_response("{" + state_json(worker->state(), worker->target()) + "}"));
            }
            const bool query = command.find('?') != std::string::npos;
            std::string reply;
            const bool done = session.exchange(command + "\n", query ? keep_reply : nullptr,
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
                const char* data = nullptr;
                std::size_t data_length = 0;
                if (!reply.empty() && reply.front() == '#' &&
                    ieee_block::data_of(reply.data(), reply.size(), &data, &data_length)) {
                    const std::string token =
                        keep_block(command, std::make_shared<const std::string>(data, data_length));
                    out += ",\"kind\":\"block\",\"bytes\":" + std::to_string(reply.size()) +
                           ",\"data\":" + std::to_string(data_length) +
                           ",\"token\":" + json_string(token);
                } else {
                    const bool cut = reply.size() > MOST_SHOWN_BYTES;
                    out += ",\"kind\":\"text\",\"bytes\":" + std::to_string(reply.size()) +
                           ",\"text\":" + json_string(shown_part(reply)) +
                           ",\"cut\":" + (cut ? "true" : "false");
                }
            } else if (session.failure() == link_failure::stopped) {
                out +=
                    ",\"error\":" + json_string(
                                        "the reply is longer than the 64 MiB the page keeps: take "
                                        "it with zelquip -c COMMAND --block -o FILE");
            }
            respond(json_response(out + "}"));
        });
    }

    void trace(const http_request& request, http_respond respond) {
        const std::string& body = request.body;
        waveform::sample_type type;
        waveform::value_scale scale;
        std::string error;
        const auto query = form_value(body, "query");
        const auto width_text = form_value(body, "width");
        const std::optional<int> width =
            width_text ? numbers::parse_count(*width_text, MOST_COLUMNS) : 1000;
        if (!query || query->empty() || query->find('\n') != std::string::npos ||
            !console::command_fits(*query)) {
            error = "the trace's query is one line";
        } else if (!width) {
            error = "the width is a whole number of columns from 1 to 8192";
        } else {
            read_waveform(body, &type, &scale, &error);
        }
        if (!error.empty()) {
            return respond(json_response("{\"error\":" + json_string(error) + "}"));
        }
        instrument_worker* const worker = &*worker_;
        worker->post([worker, request, command = *query, type, scale,
                      columns = static_cast<std::size_t>(*width),
                      respond](console::instrument_session& session, bool open) {
            if (client_gone(request)) {
                return;
            }
            if (!open) {
                return respond(
                    json_response("{" + state_json(worker->state(), worker->target()) + "}"));
            }
            trace_reader reader(type, scale, columns);
            const bool done = session.exchange(command + "\n", trace_reader::take, &reader) &&
                              reader.filter.finish() && reader.decoder.held() == 0;
            // A reply that is no trace is the page's error, not the link's:
            // the connection stays in step only where the reply was read whole.
            const bool link_failed =
                !done && reader.problem.empty() && session.failure() != link_failure::none;
            worker->note(session, done || !link_failed);
            std::string out = "{" + state_json(worker->state(), worker->target());
            if (done) {
                out += trace_fields(reader.values, scale, columns);
            } else if (!reader.problem.empty()) {
                out += ",\"problem\":" + json_string(reader.problem);
            } else if (!link_failed) {
                out += ",\"problem\":" + json_string(reader.filter.error().empty()
                                                         ? "the reply is no whole number of samples"
                                                         : reader.filter.error());
            }
            respond(json_response(out + "}"));
        });
    }

    // Keeps a block reply for its downloads, the newest MOST_KEPT_BLOCKS
    // within MOST_KEPT_BYTES in all: the token its links carry.
    std::string keep_block(const std::string& command, std::shared_ptr<const std::string> data) {
        const std::string token = new_key().value_or("");
        if (token.empty()) {
            return token;  // no random source: no links
        }
        const std::lock_guard<std::mutex> hold(blocks_mutex_);
        blocks_.push_back({token, command, std::move(data), std::chrono::steady_clock::now()});
        std::size_t total = 0;
        for (const kept_block& each : blocks_) {
            total += each.data->size();
        }
        while (blocks_.size() > MOST_KEPT_BLOCKS ||
               (blocks_.size() > 1 && total > MOST_KEPT_BYTES)) {
            total -= blocks_.front().data->size();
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
        return block_download(found->data, found->command, kind, options);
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
    console_platform::watch_interrupts();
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
            status = console_platform::interrupted();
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
