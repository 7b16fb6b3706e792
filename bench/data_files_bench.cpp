// The data files on the page path: the update check every page job starts (one stamp file read when the
// cache is fresh, two when a failed run holds the next back), and an item look-up from a script with the
// session's cached look-ups against building them from a cache file of 5,000 items.
#include <benchmark/benchmark.h>

#include <fstream>

#include "core/show.hpp"
#include "core/util.hpp"
#include "lua/data_file_globals.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"
#include "proxy/hardcoded_game_stuff.hpp"
#include "proxy/hardcoded_game_stuff_freshness.hpp"

namespace tarnwick::test {
namespace {

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string stampAgo(std::chrono::seconds age) {
  return showStamp({std::string(tarnwick_user_agent), WallClock::now() - age});
}

std::vector<DataRecord> manyItems(int n) {
  std::vector<DataRecord> items;
  for (int i = 1; i <= n; ++i) {
    DataRecord record = {{"name", "item number " + std::to_string(i)}, {"id", std::to_string(i)}};
    if (i % 7 == 0) record.emplace_back("fullness", std::to_string(i % 5 + 1));
    items.push_back(std::move(record));
  }
  return items;
}

// The whole update_data_files call of a page job when nothing is to be done.
void BM_UpdateCheck(benchmark::State& state) {
  LuaTestEnv env;  // a temp working directory
  std::filesystem::create_directories(env.dir() / "cache/data");
  bool heldBack = state.range(0) == 1;
  writeFile(env.dir() / "cache/data/last_update",
            heldBack ? std::string("failed") : stampAgo(std::chrono::hours(1)));
  writeFile(env.dir() / "cache/data/last_attempt", stampAgo(std::chrono::hours(1)));
  for (auto _ : state) update_data_files();
  state.SetLabel(heldBack ? "failed run, retry held back (2 files)" : "fresh cache (1 file)");
}
BENCHMARK(BM_UpdateCheck)->Arg(0)->Arg(1);

class ItemLookupBench {
 public:
  explicit ItemLookupBench(bool cached) {
    std::filesystem::create_directories(env_.dir() / "cache/data");
    writeFile(env_.dir() / "cache/data/items", show(manyItems(5000)) + "\n");
    if (cached) env_.session.itemDataCache = std::make_shared<ItemDataCache>();
    state_ = freshLuaState();
    registerLevelGlobals(state_.get(), env_.ref(), "process");
    if (runChunk(state_.get(), "function f(i) return get_item_data_by_id(i).name end") != "") std::abort();
  }
  void lookUp(int id) {
    LuaModded::getglobal(state_.get(), "f");
    LuaModded::pushinteger(state_.get(), id);
    if (LuaModded::pcall(state_.get(), 1, 1, 0) != 0) std::abort();
    LuaModded::pop(state_.get(), 1);
  }
  void drainLogs() { env_.drainLogs(); }

 private:
  LuaTestEnv env_;
  LuaState state_;
};

// get_item_data_by_id from a script: with the session's cache (range 1) and, for comparison, with no cell
// to keep the look-ups in, so each call reads and parses the file (range 0).
void BM_ItemLookup(benchmark::State& state) {
  ItemLookupBench bench(state.range(0) == 1);
  int id = 1;
  for (auto _ : state) {
    bench.lookUp(id);
    id = id % 5000 + 1;
    if (id % 1024 == 0) bench.drainLogs();
  }
  state.SetLabel(state.range(0) == 1 ? "cached look-ups" : "file parsed per call");
}
BENCHMARK(BM_ItemLookup)->Arg(1)->Arg(0);

}  // namespace
}  // namespace tarnwick::test
