/*
 * Builds HTTP answers from a body and headers, and inserts a message box into game pages. To place
 * the box, findBoxLine looks for the single line holding the main table, and add_message_to_page
 * rebuilds the page around it; with no such line, or several, the box goes in front. Messages are
 * inserted raw, so plain text has to go through htmlEscape beforehand.
 */
#include "proxy/answers.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/regex.hpp"

namespace tarnwick {

namespace {

// The two headers are appended without a look at what is there, so a caller that passes its own
// Content-Type ends up with two.
HttpResponse htmlAnswer(StatusCode code, std::string body, Headers headers) {
  headers.emplace_back("Content-Type", "text/html; charset=UTF-8");
  headers.emplace_back("Cache-Control", "no-cache");
  return HttpResponse{code, "", std::move(headers), std::move(body)};
}

// Both markers repeat text from the pattern below and must change together with it, or lines that
// would match are filtered out before the matcher sees them.
constexpr std::string_view kMainTable = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";
// The first group needs at least one character, so a line that begins with the table does not
// match. It takes as much as it can, which puts the split at the last table marker that fits.
const Regex& boxPattern() {
  static const Regex pattern("^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$");
  return pattern;
}

// The one line of the page that the box pattern matches: its groups and where the line lies.
struct BoxLine {
  std::vector<std::string> groups;
  size_t start = 0;
  size_t end = 0;
};

// The pattern matches whole lines only (no match crosses a line feed), and only lines that hold both
// markers, so just those lines go to the matcher. None unless exactly one line matches.
std::optional<BoxLine> findBoxLine(std::string_view page) {
  std::optional<BoxLine> found;
  size_t at = page.find(kMainTable);
  while (at != std::string_view::npos) {
    // The line begins just after the previous line feed, or at 0 when there is none: with a line
    // feed at 2 and the marker at 5, it starts at 3.
    size_t lineStart = page.rfind('\n', at);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    // npos is the largest size_t, so min turns a missing line feed into the end of the page.
    size_t lineEnd = std::min(page.find('\n', at), page.size());
    std::string_view line = page.substr(lineStart, lineEnd - lineStart);
    if (line.find(kPageEnd) != std::string_view::npos) {
      auto matches = matchRegexGroups(boxPattern(), line);
      if (!matches.empty()) {
        if (found) return std::nullopt;
        found = BoxLine{std::move(matches[0]), lineStart, lineEnd};
      }
    }
    // The search goes on from the end of this line, so a second marker on the same line does not
    // make it count twice.
    at = lineEnd == page.size() ? std::string_view::npos : page.find(kMainTable, lineEnd);
  }
  return found;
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
  std::string out;
  out.reserve(message.size() + page.size() + 128);
  if (std::optional<BoxLine> box = findBoxLine(page)) {
    // The page's other lines stay where they are around the matched line.
    const auto& g = box->groups;
    out.append(page.substr(0, box->start)).append(g[0]);
    out.append("<center><table width=95%><tr><td><pre style=\"color: ").append(colour).append("\">");
    out.append(message).append("</pre></td></tr></table></center>").append("<br>");
    // The groups are put back in order, and the remainder starts with the line feed that ended the
    // matched line, so the page's own bytes all survive.
    out.append(g[1]).append(g[2]).append(g[3]).append(g[4]).append(page.substr(box->end));
    return out;
  }
  out.append("<pre style=\"color: ").append(colour).append("\">").append(message).append("</pre>");
  out.append(page);
  return out;
}

std::string add_error_message_to_page(std::string_view message, std::string_view page) {
  return add_message_to_page("red", message, page);
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input byte is handled once, so the "&" of a reference just written is not escaped again:
  // a<b&c gives a&lt;b&amp;c. Other bytes, UTF-8 sequences included, pass unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace tarnwick
