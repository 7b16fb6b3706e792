// A test fixture with a fresh base directory and a fake game session (support/fake_session.hpp) whose
// status is character "Tester", 100 turns played, ascension 3, day 5, pwd "pwdtoken", and whose contexts
// carry the cookie "PHPSESSID=abc123".
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/util.hpp"
#include "support/base_dir.hpp"
#include "support/console_capture.hpp"
#include "support/fake_session.hpp"

namespace tarnwick::test {

// The text form of the failure the action raises, or "no failure".
inline std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return currentExceptionText();
  }
  return "no failure";
}

class SessionTest : public testing::Test {
 protected:
  SessionTest() { session.setStatus("Tester", 100, 2, 5); }

  // md5hex("abc123"), the session id of the contexts' cookie.
  static std::string sessionId() { return md5hex("abc123"); }
  static StateKey key() { return StateKey{"Tester", 3, 5, sessionId()}; }
  // A loaded state of the current key with these maps.
  void load(StateMaps maps) { session.setLoadedState(key(), std::move(maps)); }
  RefType ref() const { return session.ref(); }

  // Rows of a plain SQL query on the state database after its worker has run every queued job.
  std::vector<std::vector<std::optional<std::string>>> stateRows(const std::string& sql) {
    EXPECT_TRUE(session.drain());
    return queryFile(session.stateDbPath(), sql);
  }

  // The name/value rows of a state table in name order, as pairs.
  std::vector<std::pair<std::string, std::string>> tableRows(const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : stateRows("SELECT name, value FROM " + table + " ORDER BY name;"))
      out.emplace_back(row.at(0).value_or("NULL"), row.at(1).value_or("NULL"));
    return out;
  }

  bool tableExists(const std::string& table) {
    return !stateRows("SELECT name FROM sqlite_master WHERE type = 'table' AND name = '" + table + "';")
                .empty();
  }

  // What the action printed on standard output.
  static std::string captured(const std::function<void()>& action) { return printedBy(action); }

  ScopedBaseDir base;
  FakeSession session;
};

}  // namespace tarnwick::test
