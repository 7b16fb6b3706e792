/*
 * Checks the helpers that build whole HTTP answers and the ones that put a coloured message into
 * an HTML page. The answer tests compare code, reason, headers and body one by one, so a change in
 * header order fails too. The page tests build the expected text from the same marker and end
 * strings as the input, and differ only in whether the message lands inside the page or in front
 * of it.
 */
#include "proxy/answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick {
namespace {

// The order matters: the comparisons below expect these two after the caller's own headers,
// content type first.
const Headers kHtmlHeaders = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

TEST(Answers, HtmlAnswer) {
  HttpResponse plain = make_html_response("<p>hi</p>", {});
  EXPECT_EQ(plain.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(plain.reason, "");
  EXPECT_EQ(plain.headers, kHtmlHeaders);
  EXPECT_EQ(plain.body, "<p>hi</p>");

  HttpResponse extra = make_html_response("x", {{"Set-Cookie", "a=b"}, {"X-One", "1"}});
  EXPECT_EQ(extra.headers,
            (Headers{{"Set-Cookie", "a=b"}, {"X-One", "1"}, kHtmlHeaders[0], kHtmlHeaders[1]}));
}

TEST(Answers, RedirectAnswer) {
  HttpResponse answer = make_redirect_response("", {{"Location", "/main.php"}});
  EXPECT_EQ(answer.code, (StatusCode{3, 0, 2}));
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.headers, (Headers{{"Location", "/main.php"}, kHtmlHeaders[0], kHtmlHeaders[1]}));
  EXPECT_EQ(answer.body, "");
}

TEST(Answers, AnswerWithGivenHeadersOnly) {
  // The explicit length 4 keeps the leading zero byte, since building from the bare literal would
  // stop there and give an empty string.
  const std::string body("\x00\xff{}", 4);
  HttpResponse answer = make_response_with_headers(
      body, {{"Content-Type", "application/json; charset=UTF-8"}, {"content-type", "text/plain"}});
  EXPECT_EQ(answer.code, (StatusCode{2, 0, 0}));
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.headers,
            (Headers{{"Content-Type", "application/json; charset=UTF-8"}, {"content-type", "text/plain"}}));
  EXPECT_EQ(answer.body, body);
  EXPECT_TRUE(make_response_with_headers("", {}).headers.empty());
}

const std::string kMarker = "<div style='overflow: auto'><center><table";
const std::string kEnd = "</body></html>";
std::string box(const std::string& colour, const std::string& message) {
  return "<center><table width=95%><tr><td><pre style=\"color: " + colour + "\">" + message +
         "</pre></td></tr></table></center><br>";
}
std::string front(const std::string& colour, const std::string& message) {
  return "<pre style=\"color: " + colour + "\">" + message + "</pre>";
}

// The message goes before the last marker only if exactly one line has text, the marker, more text
// and the end string in that order. Otherwise it goes in front of the whole page.
TEST(MessageBox, PlacementCases) {
  const std::string msg = "<b>Done</b> \"now\"";
  const std::string page = "<html><body>" + kMarker + "><tr><td>main</td></tr></table></center></div>" + kEnd;
  struct Case {
    const char* name;
    std::string page;
    std::string expected;
  };
  // For example, "a" + marker + end has nothing between marker and end, so the message goes in
  // front, while one ">1" in between is enough to place the box after "a".
  const Case cases[] = {
      {"main table", page,
       "<html><body>" + box("blue", msg) + kMarker + "><tr><td>main</td></tr></table></center></div>" + kEnd},
      {"no marker", "<html><body>plain</body></html>",
       front("blue", msg) + "<html><body>plain</body></html>"},
      {"empty page", "", front("blue", msg)},
      {"nothing before the marker", kMarker + ">x" + kEnd, front("blue", msg) + kMarker + ">x" + kEnd},
      {"nothing between marker and end", "a" + kMarker + kEnd, front("blue", msg) + "a" + kMarker + kEnd},
      {"last marker wins", "a" + kMarker + ">1" + kMarker + ">2" + kEnd,
       "a" + kMarker + ">1" + box("blue", msg) + kMarker + ">2" + kEnd},
      {"last end wins", "a" + kMarker + ">1" + kEnd + "2" + kEnd + "tail",
       "a" + box("blue", msg) + kMarker + ">1" + kEnd + "2" + kEnd + "tail"},
      {"marker and end on different lines", "a" + kMarker + ">1\n" + kEnd,
       front("blue", msg) + "a" + kMarker + ">1\n" + kEnd},
      {"two matching lines", "a" + kMarker + ">1" + kEnd + "\nb" + kMarker + ">2" + kEnd,
       front("blue", msg) + "a" + kMarker + ">1" + kEnd + "\nb" + kMarker + ">2" + kEnd},
      {"lines around the matching line are kept", "<head>\n<x>" + kMarker + ">1" + kEnd + "\n<!-- end -->\n",
       "<head>\n<x>" + box("blue", msg) + kMarker + ">1" + kEnd + "\n<!-- end -->\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_message_to_page("blue", msg, c.page), c.expected);
  }
}

TEST(MessageBox, ErrorVariantKeepsHighBytes) {
  const std::string high = "\xe9\xff\x80";
  EXPECT_EQ(add_error_message_to_page("Error: x", high + "<p>" + high),
            front("red", "Error: x") + high + "<p>" + high);
  // The bytes e9 ff 80 are not valid UTF-8, so they survive before, inside and after the match
  // only if the page is handled as plain bytes.
  const std::string page = high + kMarker + ">" + high + kEnd + high;
  EXPECT_EQ(add_error_message_to_page("Error: x", page),
            high + box("red", "Error: x") + kMarker + ">" + high + kEnd + high);
}

}  // namespace
}  // namespace tarnwick
