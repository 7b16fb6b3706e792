// Test helpers for the Lua layer: fresh states, chunks run in a protected call, and a working directory
// with scripts/ and logs/info/ plus a request context whose status text and raw page answers are the
// test's own.
//
//   LuaTestEnv env;                              // chdir into a temp dir (restored afterwards)
//   env.writeScript("process-page.lua", "...");  // scripts/process-page.lua
//   env.pages = [](const std::string& uri) { return std::string("page"); };
//   RefType ref = env.ref();                     // stateValid true
//   env.luaLog();                                // runs the queued log actions, gives the Lua log's lines
//
// One environment at a time per process (it changes the working directory). Header-only, so the
// benchmarks can use it too.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/concurrency.hpp"
#include "core/logging.hpp"
#include "core/show.hpp"
#include "core/util_types.hpp"
#include "lua/lua_modded.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {

// A state with the standard libraries open.
inline LuaState freshLuaState() {
  LuaState state = LuaModded::newstate();
  LuaModded::openlibs(state.get());
  return state;
}

// Runs the chunk with pcall; "" on success (its results stay on the stack), otherwise the error's text
// (popped).
inline std::string runChunk(lua_State* L, const std::string& code, int nresults = 0) {
  int status = LuaModded::loadstring(L, code);
  if (status == 0) status = LuaModded::pcall(L, 0, nresults, 0);
  if (status == 0) return "";
  std::string message = LuaModded::tostring(L, -1);
  LuaModded::pop(L, 1);
  return message.empty() ? "error without text" : message;
}

// The one string result of a chunk, or "error: " + its error.
inline std::string evalChunk(lua_State* L, const std::string& code) {
  std::string error = runChunk(L, code, 1);
  if (!error.empty()) return "error: " + error;
  std::string value = LuaModded::tolstring(L, -1);
  LuaModded::pop(L, 1);
  return value;
}

inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LuaTestEnv {
 public:
  LuaTestEnv() : oldCwd_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.path() / "scripts");
    std::filesystem::create_directories(dir_.path() / "logs/info");
    std::filesystem::current_path(dir_.path());
    luaLog_ = LogFile::openAppend("logs/info/lua-log.txt");
    timingLog_ = LogFile::openAppend("logs/info/timing-log.txt");
    session.statusMVars = std::make_shared<Cell<std::shared_ptr<StatusCell>>>(std::make_shared<StatusCell>());
    session.characterInfo = std::make_shared<Cell<std::optional<std::string>>>();
    session.stateRef = std::make_shared<Cell<std::optional<LoadedState>>>();
    session.luaCache = std::make_shared<Cell<LuaCacheMap>>();
    session.storedSettings = std::make_shared<Cell<std::optional<std::string>>>();
  }

  ~LuaTestEnv() {
    session.luaCache->write({});  // instances hold contexts that hold the cache: break the cycle
    std::error_code ignored;
    std::filesystem::current_path(oldCwd_, ignored);
  }

  LuaTestEnv(const LuaTestEnv&) = delete;
  LuaTestEnv& operator=(const LuaTestEnv&) = delete;

  void writeScript(const std::string& name, const std::string& text) const {
    dir_.write("scripts/" + name, text);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  RefType ref(bool stateValid = true) const {
    RefType ref;
    ref.logstuff = {logChan_, logChan_};
    ref.globalstuff.timingDepth = timingDepth_;
    ref.globalstuff.luaScriptingBlocked = blocked;
    ref.globalstuff.luaLog = luaLog_;
    ref.globalstuff.timingLog = timingLog_;
    ref.globalstuff.shutdownSecretKey = "0123456789abcdef0123456789abcdef";
    ref.globalstuff.shutdownFlag = std::make_shared<std::atomic<bool>>(false);
    ref.stateValid = stateValid;
    ref.processingstuffSlot = processing();
    ConnectionType connection;
    connection.userAgent = "tarnwick-test";
    connection.connTag = "s";
    connection.connRef = std::make_shared<ConnRef>(WallClock::now());
    ref.otherstuffSlot = OtherRefStuff{connection, session};
    return ref;
  }

  // Runs every queued log action, then gives the lines of the log.
  std::vector<std::string> luaLog() {
    drainLogs();
    return fileLines(dir_.path() / "logs/info/lua-log.txt");
  }
  std::vector<std::string> timingLog() {
    drainLogs();
    return fileLines(dir_.path() / "logs/info/timing-log.txt");
  }
  void drainLogs() {
    while (auto action = logChan_->tryTake()) (*action)();
  }

  // The status text the status getter gives, and the raw page answers (by requested URI text).
  std::shared_ptr<Cell<std::string>> status = std::make_shared<Cell<std::string>>("{}");
  std::shared_ptr<Cell<std::function<std::string(const std::string&)>>> pages =
      std::make_shared<Cell<std::function<std::string(const std::string&)>>>(
          [](const std::string&) { return std::string("{}"); });
  std::shared_ptr<std::atomic<bool>> blocked = std::make_shared<std::atomic<bool>>(false);
  SessionDataType session;

 private:
  ProcessingRefStuff processing() const {
    ProcessingRefStuff p;
    auto statusCell = status;
    auto pageCell = pages;
    p.statusGetter = [statusCell](const RefType&, const std::string& label) {
      return std::function<StatusPair()>([statusCell, label] {
        return StatusPair{statusCell->read(), label};
      });
    };
    p.rawGetPage = [pageCell](const RefType&, const Uri& uri, const std::optional<Params>&,
                              bool) -> PageRequest {
      PageTriple page{pageCell->read()(showUri(uri)), uri, {}};
      auto statusAction = [] { return std::make_shared<StatusCell>(); };
      return {[page] { return page; }, statusAction};
    };
    return p;
  }

  TempDir dir_;
  std::filesystem::path oldCwd_;
  std::shared_ptr<LogChan> logChan_ = std::make_shared<LogChan>();
  std::shared_ptr<std::atomic<int>> timingDepth_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<LogFile> luaLog_;
  std::shared_ptr<LogFile> timingLog_;
};

}  // namespace tarnwick::test
