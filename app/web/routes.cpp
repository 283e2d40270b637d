#include "routes.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "app/exchange/commands.h"
#include "common/text.h"
#include "json.h"
#include "page.h"
#include "threads/threads.h"

namespace web {

namespace {

// A rack keeps each instrument's command replies up to this share of the
// single page's 64 MiB, and never less than 1 MiB.
constexpr std::size_t LEAST_KEPT_BYTES = 1024 * 1024;
// How often a scan of the page's looks for what it found.
constexpr int SCAN_LOOK_MILLISECONDS = 100;
// The texts of one answer of POST /api/rack/command as JSON, shared by its
// replies.
constexpr std::size_t MOST_SHOWN_IN_ONE_ANSWER = 8 * 1024 * 1024;
// A tile shows the start of an identity; the instrument's page all of it.
constexpr std::size_t MOST_TILE_IDENTITY_BYTES = 256;

http_response forbidden() {
    http_response response;
    response.status = 403;
    response.body = "Forbidden\n";
    return response;
}

http_response not_found() {
    http_response response;
    response.status = 404;
    response.body = "Not found\n";
    return response;
}

http_response html(const std::string& body) {
    http_response response;
    response.content_type = "text/html; charset=utf-8";
    // Scripts and styles of the page's own alone; nothing from elsewhere.
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
        "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'");
    response.body = body;
    return response;
}

// An instrument page the rack does not have.
http_response no_such_instrument() {
    http_response response = html(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>No such instrument</title></head><body><p>The rack has no instrument of this "
        "number. <a href=\"/\">Back to the rack</a></p></body></html>\n");
    response.status = 404;
    return response;
}

// The part of a request target before its query, and after it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string query_of(std::string_view target) {
    const std::size_t question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
}

// "N/rest" after a prefix: the index N, and what follows its slash.
std::optional<std::size_t> index_of(std::string_view text, std::string_view* rest) {
    const std::size_t slash = text.find('/');
    const std::string_view digits = text.substr(0, slash);
    std::size_t index = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || failed != std::errc() || end != digits.data() + digits.size() ||
        slash == std::string_view::npos) {
        return std::nullopt;
    }
    *rest = text.substr(slash + 1);
    return index;
}

// The indexes a form's "to" names ("0,3,4"), or every one of `count`.
std::optional<std::vector<std::size_t>> chosen(const std::optional<std::string>& to,
                                               std::size_t count) {
    std::vector<std::size_t> indexes;
    if (!to || to->empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            indexes.push_back(i);
        }
        return indexes;
    }
    std::string_view left = *to;
    while (!left.empty()) {
        const std::size_t comma = left.find(',');
        const std::string_view one = left.substr(0, comma);
        std::size_t index = 0;
        const auto [end, failed] = std::from_chars(one.data(), one.data() + one.size(), index);
        if (one.empty() || failed != std::errc() || end != one.data() + one.size() ||
            index >= count) {
            return std::nullopt;
        }
        if (std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
            indexes.push_back(index);
        }
        left = comma == std::string_view::npos ? "" : left.substr(comma + 1);
    }
    return indexes;
}

}  // namespace

web_routes::web_routes(const web_request& request, std::string key)
    : key_(std::move(key)),
      timeout_seconds_(request.timeout_seconds),
      single_(request.targets.size() == 1 && !request.scan),
      scan_(request.scan),
      scan_range_(request.scan_range),
      parallel_(request.parallel) {
    const std::size_t most_kept =
        single_ ? block_store::MOST_BYTES
                : std::max(LEAST_KEPT_BYTES, block_store::MOST_BYTES /
                                                 std::max<std::size_t>(1, request.targets.size()));
    for (const std::string& target : request.targets) {
        rack_.push_back(
            std::make_unique<instrument_view>(target, timeout_seconds_, blocks_, most_kept));
    }
    if (scan_) {
        start_scan();
    }
}

web_routes::~web_routes() { stop(); }

void web_routes::stop() {
    {
        const std::lock_guard<std::mutex> hold(rack_mutex_);
        stopping_ = true;
    }
    feed_.stop();
    if (scan_thread_.joinable()) {
        scan_thread_.join();
    }
    for (const auto& each : rack_) {
        each->stop();
    }
}

instrument_view* web_routes::instrument(std::size_t index) {
    const std::lock_guard<std::mutex> hold(rack_mutex_);
    return index < rack_.size() ? rack_[index].get() : nullptr;
}

void web_routes::add(const std::string& target) {
    const std::lock_guard<std::mutex> hold(rack_mutex_);
    for (const auto& each : rack_) {
        if (each->target() == target) {
            return;  // found again: it is served already
        }
    }
    rack_.push_back(
        std::make_unique<instrument_view>(target, timeout_seconds_, blocks_, LEAST_KEPT_BYTES));
}

// A scan in the background: each instrument that identifies itself joins
// the rack as it is found. One at a time; the page asks for another.
void web_routes::start_scan() {
    const std::lock_guard<std::mutex> hold(rack_mutex_);
    if (scanning_ || stopping_) {
        return;
    }
    if (scan_thread_.joinable()) {
        scan_thread_.join();  // the one before, done
    }
    scanning_ = true;
    scan_thread_ = std::thread([this] {
        scan::settings chosen;
        chosen.addresses = *scan_;
        chosen.parallel = parallel_;
        chosen.timeout_seconds = timeout_seconds_;
        chosen.run_threads = [](int count, const std::function<void(int)>& work) {
            threads::run(count, scan::WORKER_STACK_BYTES, work);
        };
        scan::scanner running(chosen);
        running.start();
        for (bool finished = false; !finished;) {
            finished = running.wait(SCAN_LOOK_MILLISECONDS);
            for (const scan::result& found : running.take_in_order()) {
                if (found.identified) {
                    add(scan::address_text(found.address));
                }
            }
            const std::lock_guard<std::mutex> still(rack_mutex_);
            if (stopping_) {
                running.abandon();
                break;
            }
        }
        const std::lock_guard<std::mutex> still(rack_mutex_);
        scanning_ = false;
    });
}

std::string web_routes::rack_json() {
    const std::lock_guard<std::mutex> hold(rack_mutex_);
    std::string out = "{\"scan\":";
    out += scan_ ? text::for_json(scan_range_ + " (" + std::to_string(scan_->count) + " addresses)")
                 : "null";
    out += std::string(",\"scanning\":") + (scanning_ ? "true" : "false") + ",\"instruments\":[";
    for (std::size_t i = 0; i < rack_.size(); ++i) {
        out += (i == 0 ? "{" : ",{") + std::string("\"index\":") + std::to_string(i) + "," +
               rack_[i]->state_fields(MOST_TILE_IDENTITY_BYTES) + "}";
    }
    return out + "]}";
}

// The key comes in a header the page sends (never a cookie, which every
// port of the host would be sent), or in the address.
bool web_routes::shows_key(const http_request& request) const {
    const auto address_key = query_value(request.target, "key");
    return address_key ? same_key(*address_key, key_) : same_key(request.key, key_);
}

void web_routes::answer(http_request request, http_respond respond) {
    if (!host_allowed(request.host, served_)) {
        return respond(forbidden());
    }
    const bool changes = request.method != "GET" && request.method != "HEAD";
    if (changes && !origin_allowed(request.origin, served_)) {
        return respond(forbidden());
    }
    const std::string_view path = path_of(request.target);
    const auto address_key = query_value(request.target, "key");
    const bool shown = shows_key(request);
    std::string_view rest;
    const std::optional<std::size_t> page_index =
        path.substr(0, 3) == "/i/" ? index_of(path.substr(3), &rest) : std::nullopt;
    const bool instrument_page = page_index && rest.empty();
    if (instrument_page && request.method == "GET" && instrument(*page_index) == nullptr) {
        return respond(no_such_instrument());
    }
    if ((path == "/" || instrument_page) && request.method == "GET" && (!address_key || shown)) {
        // The pages alone hold nothing: opened again, they take the key
        // the tab keeps.
        http_response opened = html(path == "/" && !single_ ? rack_html() : page_html());
        opened.trusted = shown;
        return respond(std::move(opened));
    }
    if (path.substr(0, 12) == "/api/blocks/" && request.method == "GET") {
        return respond(blocks_.download(path.substr(12), query_of(request.target)));
    }
    if (!shown) {
        return respond(forbidden());
    }
    if (path.substr(0, 7) == "/api/i/") {
        const auto index = index_of(path.substr(7), &rest);
        return index ? instrument_route(*index, rest, request, std::move(respond))
                     : respond(not_found());
    }
    if (path == "/api/rack" && request.method == "GET") {
        return respond(json_response(rack_json()));
    }
    if (path == "/api/rack/command" && request.method == "POST") {
        return rack_command(request, std::move(respond));
    }
    if (path == "/api/rack/traces" && request.method == "POST") {
        return rack_traces(request, std::move(respond));
    }
    if (path == "/api/rack/scan" && request.method == "POST" && scan_) {
        start_scan();
        return respond(json_response(rack_json()));
    }
    // The single page's routes: its one instrument.
    if (path.substr(0, 5) == "/api/") {
        return instrument_route(0, path.substr(5), request, std::move(respond));
    }
    respond(not_found());
}

void web_routes::instrument_route(std::size_t index, std::string_view rest,
                                  const http_request& request, http_respond respond) {
    instrument_view* const view = instrument(index);
    if (view == nullptr) {
        return respond(not_found());
    }
    if (rest == "status" && request.method == "GET") {
        return respond(json_response("{" + view->state_fields() + "}"));
    }
    if (rest == "command" && request.method == "POST") {
        return view->command(request, std::move(respond));
    }
    if (rest == "trace" && request.method == "POST") {
        return view->trace(request, std::move(respond));
    }
    respond(not_found());
}

// POST /api/rack/traces: the rack's feed (rack_feed.h). The form holds a
// trace's settings, as POST .../trace takes them, "since" (the "seq" of the
// answer before) and "run" (0: no traces, the states and replies alone).
void web_routes::rack_traces(const http_request& request, http_respond respond) {
    rack_feed::poll asked;
    std::string error;
    if (!read_trace_settings(request.body, &asked.asked, &error)) {
        return respond(json_response("{\"error\":" + text::for_json(error) + "}"));
    }
    const auto since = form_value(request.body, "since");
    if (since && !since->empty()) {
        const auto [end, failed] =
            std::from_chars(since->data(), since->data() + since->size(), asked.since);
        if (failed != std::errc() || end != since->data() + since->size()) {
            return respond(json_response("{\"error\":\"since is the seq of an answer\"}"));
        }
    }
    asked.tracing = form_value(request.body, "run").value_or("1") != "0";
    std::deque<instrument_view*> views;
    {
        const std::lock_guard<std::mutex> hold(rack_mutex_);
        for (const auto& each : rack_) {
            views.push_back(each.get());
        }
    }
    respond(json_response(feed_.answer(asked, views)));
}

// POST /api/rack/command: one command to every instrument, or to those the
// form's "to" names; the answer, once every one has answered (each within
// its reply's deadline), holds a reply for each in the order named. With
// "later=1" the answer comes at once, and each reply with the feed's next
// poll as it comes.
void web_routes::rack_command(const http_request& request, http_respond respond) {
    const auto given = form_value(request.body, "command");
    if (!given || given->empty() || !exchange::command_fits(*given) ||
        given->find('\n') != std::string::npos) {
        return respond(json_response("{\"error\":\"a command is one line of at most 1 MiB\"}"));
    }
    std::vector<instrument_view*> views;
    std::optional<std::vector<std::size_t>> indexes;
    {
        const std::lock_guard<std::mutex> hold(rack_mutex_);
        indexes = chosen(form_value(request.body, "to"), rack_.size());
        if (indexes) {
            for (const std::size_t index : *indexes) {
                views.push_back(rack_[index].get());
            }
        }
    }
    if (!indexes || indexes->empty()) {
        return respond(json_response(
            "{\"error\":\"to names instruments by their numbers: 0,2,5 (none: every one)\"}"));
    }
    if (form_value(request.body, "later").value_or("0") == "1") {
        for (std::size_t i = 0; i < views.size(); ++i) {
            views[i]->send(
                *given, nullptr,
                [this, index = (*indexes)[i]](std::string fields) {
                    feed_.reply(index, std::move(fields));
                },
                rack_feed::MOST_SHOWN_BYTES);
        }
        return respond(json_response("{\"sent\":" + std::to_string(views.size()) + "}"));
    }
    // The texts of one answer share a bound: each shows its first bytes,
    // and says how many it has.
    const std::size_t shown_bytes =
        std::max(rack_feed::MOST_SHOWN_BYTES, MOST_SHOWN_IN_ONE_ANSWER / views.size());
    struct gathering {
        std::mutex mutex;
        std::vector<std::string> replies;
        std::size_t left;
        http_respond respond;
    };
    auto gathered = std::make_shared<gathering>();
    gathered->replies.resize(views.size());
    gathered->left = views.size();
    gathered->respond = std::move(respond);
    for (std::size_t i = 0; i < views.size(); ++i) {
        views[i]->send(
            *given, request.gone,
            [gathered, i, index = (*indexes)[i]](std::string fields) {
                const std::lock_guard<std::mutex> hold(gathered->mutex);
                gathered->replies[i] = "{\"index\":" + std::to_string(index) + "," + fields + "}";
                if (--gathered->left > 0) {
                    return;
                }
                std::size_t size = 16;
                for (const std::string& each : gathered->replies) {
                    size += each.size() + 1;
                }
                std::string out;
                out.reserve(size);
                out += "{\"replies\":[";
                for (std::string& each : gathered->replies) {
                    out += &each == gathered->replies.data() ? "" : ",";
                    out += each;
                    std::string().swap(each);
                }
                out += "]}";
                gathered->respond(json_response(std::move(out)));
            },
            shown_bytes);
    }
}

}  // namespace web
