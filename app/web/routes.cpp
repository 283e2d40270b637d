#include "routes.h"

#include <utility>

#include "json.h"
#include "page.h"

namespace web {

namespace {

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

// The part of a request target before its query, and after it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::string query_of(std::string_view target) {
    const std::size_t question = target.find('?');
    return question == std::string_view::npos ? "" : std::string(target.substr(question + 1));
}

}  // namespace

web_routes::web_routes(const web_request& request, std::string key)
    : key_(std::move(key)), instrument_(request.target, request.timeout_seconds, blocks_) {}

void web_routes::answer(http_request request, http_respond respond) {
    if (!host_allowed(request.host, served_)) {
        return respond(forbidden());
    }
    const bool changes = request.method != "GET" && request.method != "HEAD";
    if (changes && !origin_allowed(request.origin, served_)) {
        return respond(forbidden());
    }
    const std::string_view path = path_of(request.target);
    // The key comes in a header the page sends (never a cookie, which every
    // port of the host would be sent), or in the address.
    const auto address_key = query_value(request.target, "key");
    if (path == "/" && request.method == "GET" && !address_key) {
        // The page alone holds nothing: opened again, it takes the key it
        // keeps in the tab.
        return respond(page());
    }
    if (path.substr(0, 12) == "/api/blocks/" && request.method == "GET") {
        return respond(blocks_.download(path.substr(12), query_of(request.target)));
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
        return respond(json_response("{" + instrument_.state_fields() + "}"));
    }
    if (path == "/api/command" && request.method == "POST") {
        return instrument_.command(request, std::move(respond));
    }
    if (path == "/api/trace" && request.method == "POST") {
        return instrument_.trace(request, std::move(respond));
    }
    respond(not_found());
}

}  // namespace web
