// The web view's pages, each with its script and style: nothing is fetched
// from elsewhere (a lab PC is often offline). Built in from page.html (one
// instrument) and rack.html (the rack's overview).
#pragma once

#include <string>

namespace web {

const std::string& page_html();
const std::string& rack_html();

}  // namespace web
