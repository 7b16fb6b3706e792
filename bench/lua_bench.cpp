// Script runs and conversions: a process-page call on a cached instance against setting an instance up,
// table_to_json / json_to_table on a status object of about 10 KB, and the shipped intercept script's
// handling of a form's parameters.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/show.hpp"
#include "core/util.hpp"
#include "lua/conversions.hpp"
#include "lua/lua_instance.hpp"
#include "lua/lua_test_env.hpp"
#include "lua/run_levels.hpp"
#include "lua/run_script.hpp"

namespace tarnwick::test {
namespace {

constexpr const char* kProcessScript = R"(
  return function(a)
    local page = a.text
    page = page:gsub('<b>', '<strong>')
    page = page:gsub('</b>', '</strong>')
    page = page:gsub('Adventure', 'Quest')
    page = page:gsub('(%d+) Meat', '%1 meat')
    return page
  end)";

// About 50 KB of page-like text.
std::string page50k() {
  std::string page = "<html><body><table>";
  for (int i = 0; page.size() < 50000; ++i)
    page += "<tr><td><b>Adventure " + std::to_string(i) + "</b></td><td>You gain " + std::to_string(i * 7) +
            " Meat.</td></tr>\n";
  return page + "</table></body></html>";
}

// A status object of about 10 KB: character facts, effects, equipment and a few nested lists.
std::string statusJson10k() {
  boost::json::object status{
      {"name", "Tester"},   {"level", "13"},    {"turnsplayed", 123456},
      {"ascensions", 42},   {"daysthisrun", 5}, {"pwd", "0123456789abcdef0123456789abcdef"},
      {"hp", 250},          {"mp", 120.5},      {"sober", true},
      {"familiar", nullptr}};
  boost::json::object effects;
  for (int i = 0; i < 140; ++i)
    effects["Effect number " + std::to_string(i)] =
        boost::json::array{"Effect number " + std::to_string(i), std::to_string(i % 20 + 1), "effect.gif",
                           "cast " + std::to_string(i)};
  status["effects"] = std::move(effects);
  boost::json::object equipment;
  for (int i = 0; i < 20; ++i) equipment["slot" + std::to_string(i)] = 1000 + i;
  status["equipment"] = std::move(equipment);
  return boost::json::serialize(status);
}

void drainEvery(LuaTestEnv& env, benchmark::State& state, int64_t& n) {
  if (++n % 256 != 0) return;
  state.PauseTiming();
  env.drainLogs();
  state.ResumeTiming();
}

void BM_CachedProcessCall(benchmark::State& state) {
  LuaTestEnv env;
  env.writeScript("process-page.lua", kProcessScript);
  RefType ref = env.ref();
  Uri uri = mkUri("/main.php");
  std::string page = page50k();
  auto first = run_process_script(ref, uri, uri, page, {});
  if (!std::holds_alternative<std::string>(first)) state.SkipWithError("script failed");
  int64_t n = 0;
  for (auto _ : state) {
    auto result = run_process_script(ref, uri, uri, page, {});
    benchmark::DoNotOptimize(result);
    drainEvery(env, state, n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_CachedProcessCall)->Unit(benchmark::kMicrosecond);

// The same call on a script that only hands the page back: the bridge's own cost per call.
void BM_CachedTrivialCall(benchmark::State& state) {
  LuaTestEnv env;
  env.writeScript("process-page.lua", "return function(a) return a.text end");
  RefType ref = env.ref();
  Uri uri = mkUri("/main.php");
  std::string page = state.range(0) ? page50k() : "";
  run_process_script(ref, uri, uri, page, {});
  int64_t n = 0;
  for (auto _ : state) {
    auto result = run_process_script(ref, uri, uri, page, {});
    benchmark::DoNotOptimize(result);
    drainEvery(env, state, n);
  }
}
BENCHMARK(BM_CachedTrivialCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The script's own work: its function called directly on a bare state.
void BM_ScriptWorkOnly(benchmark::State& state) {
  LuaState lua = freshLuaState();
  lua_State* L = lua.get();
  runChunk(L, std::string("f = (function() ") + kProcessScript + " end)()");
  std::string page = page50k();
  LuaModded::pushstring(L, page);
  LuaModded::setglobal(L, "page");
  runChunk(L, "g = function() return f({text = page}) end");
  for (auto _ : state) {
    LuaModded::getglobal(L, "g");
    LuaModded::pcall(L, 0, 1, 0);
    LuaModded::pop(L, 1);
  }
}
BENCHMARK(BM_ScriptWorkOnly)->Unit(benchmark::kMicrosecond);

// Arg: how many helper functions (four lines each) the script defines before its main function, as
// larger player scripts do.
void BM_InstanceSetup(benchmark::State& state) {
  LuaTestEnv env;
  std::string script;
  for (int64_t i = 0; i < state.range(0); ++i)
    script += "local function helper" + std::to_string(i) +
              "(page)\n  local n = 0\n  for _ in page:gmatch('<td>') do n = n + 1 end\n  return n\nend\n";
  env.writeScript("process-page.lua", script + kProcessScript);
  RefType ref = env.ref();
  int64_t n = 0;
  for (auto _ : state) {
    auto instance = setupLuaInstance(ref, "scripts/process-page.lua", "process");
    benchmark::DoNotOptimize(instance);
    drainEvery(env, state, n);
  }
}
BENCHMARK(BM_InstanceSetup)->Arg(0)->Arg(150)->Unit(benchmark::kMicrosecond);

// A state with the conversion globals and a function that runs `call` on the global `status`.
struct ConversionBench {
  explicit ConversionBench(const std::string& call) : state(freshLuaState()), L(state.get()) {
    RefType ref = env.ref();
    registerRawGlobal(L, "table_to_json", [ref](lua_State* S) { return table_to_json(ref, S); });
    registerRawGlobal(L, "json_to_table", [ref](lua_State* S) { return json_to_table(ref, S); });
    statusText = statusJson10k();
    LuaModded::pushstring(L, statusText);
    LuaModded::setglobal(L, "status_text");
    runChunk(L, "status = json_to_table(status_text) bench = function() return " + call + " end");
  }
  // One call of the function; the result's length.
  size_t run() {
    LuaModded::getglobal(L, "bench");
    LuaModded::pcall(L, 0, 1, 0);
    size_t n = LuaModded::tolstring(L, -1).size();
    LuaModded::pop(L, 1);
    return n;
  }

  LuaTestEnv env;
  LuaState state;
  lua_State* L;
  std::string statusText;
};

void BM_TableToJson(benchmark::State& state) {
  ConversionBench bench("table_to_json(status)");
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.run());
    drainEvery(bench.env, state, n);
  }
  state.SetLabel(std::to_string(bench.run()) + " bytes of JSON");
}
BENCHMARK(BM_TableToJson)->Unit(benchmark::kMicrosecond);

void BM_JsonToTable(benchmark::State& state) {
  ConversionBench bench("type(json_to_table(status_text))");
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.run());
    drainEvery(bench.env, state, n);
  }
  state.SetLabel(std::to_string(bench.statusText.size()) + " bytes of JSON");
}
BENCHMARK(BM_JsonToTable)->Unit(benchmark::kMicrosecond);

// The shipped intercept script on a form post with Args {parameters, escapes}, on a bare state whose
// submit_page only hands the URL back: the script's parameter parser and the table it builds. With
// escapes, every fifth value holds quotes and a line break. The environment variable
// TARNWICK_BENCH_INTERCEPT names another script to measure (an older version, say) in its place.
void BM_InterceptScriptParameters(benchmark::State& state) {
  const char* other = std::getenv("TARNWICK_BENCH_INTERCEPT");
  std::ifstream in(other ? std::string(other) : std::string(TARNWICK_SOURCE_DIR) + "/scripts/intercept.lua");
  std::stringstream script;
  script << in.rdbuf();
  LuaState lua = freshLuaState();
  lua_State* L = lua.get();
  std::string error = runChunk(L, "f = (function() " + script.str() + "\nend)()");
  error += runChunk(L, "submit_page = function(method, url, params) return '', url .. #params end");
  Params form;
  for (int64_t i = 0; i < state.range(0); ++i)
    form.emplace_back("field" + std::to_string(i),
                      state.range(1) && i % 5 == 4 ? "a \"quoted\" value\n" : "value " + std::to_string(i));
  LuaModded::pushstring(L, show(form));
  LuaModded::setglobal(L, "raw");
  error += runChunk(L,
                    "g = function() return f({ raw_input_params = raw, request_type = 'POST', "
                    "requestpath = '/inventory.php', requestquery = '' }) end");
  LuaModded::getglobal(L, "g");
  if (!error.empty() || LuaModded::pcall(L, 0, 2, 0) != 0 ||
      LuaModded::tostring(L, -1) != "/inventory.php" + std::to_string(form.size()))
    state.SkipWithError(("script failed: " + error).c_str());
  LuaModded::pop(L, LuaModded::gettop(L));
  for (auto _ : state) {
    LuaModded::getglobal(L, "g");
    LuaModded::pcall(L, 0, 2, 0);
    LuaModded::pop(L, 2);
  }
}
BENCHMARK(BM_InterceptScriptParameters)
    ->ArgsProduct({{2, 10, 50}, {0, 1}})
    ->ArgNames({"params", "escapes"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick::test
