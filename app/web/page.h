// The web view's one page, with its script and style: nothing is fetched
// from elsewhere (a lab PC is often offline). Built in from page.html.
#pragma once

#include <string>

namespace web {

const std::string& page_html();

}  // namespace web
