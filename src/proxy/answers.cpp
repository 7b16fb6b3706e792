#include "proxy/answers.hpp"

#include <utility>

#include "core/regex.hpp"

namespace tarnwick {

namespace {

HttpResponse htmlAnswer(StatusCode code, std::string body, Headers headers) {
  headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  headers.emplace_back("Cache-Control", "no-cache");
  return HttpResponse{code, "", std::move(headers), std::move(body)};
}

constexpr std::string_view kMainTable = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";
const Regex& boxPattern() {
  static const Regex pattern("^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$");
  return pattern;
}

}  // namespace

HttpResponse make_html_response(std::string body, Headers extraHeaders) {
  return htmlAnswer({2, 0, 0}, std::move(body), std::move(extraHeaders));
}

HttpResponse make_response_with_headers(std::string body, Headers headers) {
  return HttpResponse{{2, 0, 0}, "", std::move(headers), std::move(body)};
}

HttpResponse make_redirect_response(std::string body, Headers extraHeaders) {
  return htmlAnswer({3, 0, 2}, std::move(body), std::move(extraHeaders));
}

std::string add_message_to_page(std::string_view colour, std::string_view message, std::string_view page) {
  std::string box;
  box.reserve(message.size() + page.size() + 128);
  // The pattern cannot match without both markers, so most pages skip the matcher.
  bool mayMatch = page.find(kMainTable) != std::string_view::npos && page.find(kPageEnd) != std::string_view::npos;
  if (mayMatch) {
    auto matches = matchRegexGroups(boxPattern(), page);
    if (matches.size() == 1) {
      // The match is one whole line; the page's other lines stay around it.
      const auto& g = matches[0];
      size_t lineStart = page.find(g[0] + g[1] + g[2] + g[3] + g[4]);
      size_t lineEnd = lineStart + g[0].size() + g[1].size() + g[2].size() + g[3].size() + g[4].size();
      box.append(page.substr(0, lineStart)).append(g[0]).append("<center><table width=95%><tr><td><pre style=\"color: ").append(colour);
      box.append("\">").append(message).append("</pre></td></tr></table></center>").append("<br>");
      box.append(g[1]).append(g[2]).append(g[3]).append(g[4]).append(page.substr(lineEnd));
      return box;
    }
  }
  box.append("<pre style=\"color: ").append(colour).append("\">").append(message).append("</pre>");
  box.append(page);
  return box;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

}  // namespace tarnwick
