// The HTTP answers sent to the browser, and the message box put on top of a game page.
//
// Every answer has an empty reason phrase and exactly the headers given, in list order (the builders add
// only the ones named below). Pure functions; safe from any thread; they throw nothing beyond allocation.
#pragma once

#include <string>
#include <string_view>

#include "core/http_types.hpp"

namespace tarnwick {

// 200; the extra headers, then Content-Type "text/html; charset=UTF-8", then Cache-Control "no-cache".
HttpResponse make_html_response(std::string body, Headers extraHeaders);
// 200 with the given headers only.
HttpResponse make_response_with_headers(std::string body, Headers headers);
// 302; the extra headers (the caller's Location among them), then Content-Type and Cache-Control as above.
HttpResponse make_redirect_response(std::string body, Headers extraHeaders);

// The page with a box of the colour (a CSS colour word) holding the message (inserted as it is, HTML
// allowed): right before the game's main table when the page has exactly one line that holds it, in
// front of the whole page otherwise.
std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page);
// add_message_to_page in red; the page's bytes are kept as they are.
std::string add_error_message_to_page(std::string_view message, std::string_view page);

// The text with "&", "<", ">", '"' and "'" as character references, so that it shows as itself in HTML
// text and in a quoted attribute value.
std::string htmlEscape(std::string_view text);

}  // namespace tarnwick
