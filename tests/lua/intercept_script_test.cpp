// The shipped scripts/intercept.lua at the intercept level: what it submits for a browser request, with a
// request context whose processPage records the submission. The parameters cross as their text form and
// come back through the script's own parser, so every escape of the text form is tried.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/show.hpp"
#include "core/util.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_script.hpp"

namespace tarnwick::test {
namespace {

struct Submission {
  std::string uri;
  std::optional<Params> params;
};

std::string shippedScript() {
  std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/scripts/intercept.lua");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ShippedIntercept : public testing::Test {
 protected:
  ShippedIntercept() {
    env.writeScript("intercept.lua", shippedScript());
    ref_ = env.ref();
    auto submissions = submissions_;
    ref_.processingstuffSlot->processPage = [submissions](const RefType&, const Uri& uri,
                                                          const std::optional<Params>& params) {
      submissions->modify([&](auto& list) { list.push_back({showUri(uri), params}); });
      PageOutcome outcome{PageOutcome::Kind::okPage, "page", mkUri("http://game.test/p.php"), {}};
      return OutcomeAction([outcome] { return outcome; });
    };
  }

  // The one submission the script made for the browser's request, or none when it failed.
  std::optional<Submission> submit(const std::string& uri, const std::optional<Params>& form) {
    submissions_->write({});
    Uri request = mkUri(uri);
    Params all = decodeQueryParams(request).value_or(Params{});
    if (form) all.insert(all.end(), form->begin(), form->end());
    testing::internal::CaptureStdout();
    auto result = run_intercept_script(ref_, request, all, form ? "POST" : "GET");
    std::string console = testing::internal::GetCapturedStdout();
    std::vector<Submission> made = submissions_->read();
    bool page = std::holds_alternative<std::pair<std::string, Uri>>(result);
    EXPECT_TRUE(page) << console;
    if (made.size() != 1) return std::nullopt;
    return made[0];
  }

  LuaTestEnv env;
  RefType ref_;
  std::shared_ptr<Cell<std::vector<Submission>>> submissions_ =
      std::make_shared<Cell<std::vector<Submission>>>();
};

TEST_F(ShippedIntercept, GetsKeepTheirQueryAndPostsSendOnlyTheFormToThePathAndQuery) {
  struct Case {
    const char* uri;
    std::optional<Params> form;
    const char* submitted;
    std::optional<Params> body;
  };
  const Case cases[] = {
      {"/main.php", std::nullopt, "/main.php", std::nullopt},
      {"/main.php?x=1&y=a+b", std::nullopt, "/main.php?x=1&y=a+b", std::nullopt},
      {"/inventory.php?which=2", Params{{"action", "use"}}, "/inventory.php?which=2",
       Params{{"action", "use"}}},
      {"/inv.php", Params{{"a", "1"}, {"a", "2"}}, "/inv.php", Params{{"a", "1"}, {"a", "2"}}},
      // How many pairs the query gives: a trailing "&" none, an empty pair between two "&" one.
      {"/choice.php?q=1&", Params{{"q", "2"}}, "/choice.php?q=1&", Params{{"q", "2"}}},
      {"/x.php?a&&b", Params{{"c", "3"}}, "/x.php?a&&b", Params{{"c", "3"}}},
      {"/x.php?", Params{{"", ""}}, "/x.php?", Params{{"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::optional<Submission> made = submit(c.uri, c.form);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->uri, c.submitted);
    EXPECT_EQ(made->params, c.body);
  }
}

TEST_F(ShippedIntercept, EveryByteOfAFormCrossesUnchanged) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  const Params forms[] = {
      {{"quote\"and\\back", "\\\""}, {"\\", "end\\"}},
      // "\SO" before "H" and a decimal escape before a digit are written with "\&".
      {{"so", "\x0eH\x0e"},
       {"digits",
        "\xe9"
        "9\x7f"
        "1"},
       {"ctl", "\x01\x02\x1f\n\t\r"}},
      {{"all", allBytes}, {"", ""}},
      {{"password", "p\"w\\d"}},
  };
  for (const Params& form : forms) {
    SCOPED_TRACE(show(form));
    std::optional<Submission> made = submit("/account.php?tab=1", form);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->uri, "/account.php?tab=1");
    EXPECT_EQ(made->params, form);
  }
}

}  // namespace
}  // namespace tarnwick::test
