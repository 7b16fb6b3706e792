// The state store and the page-load log on real SQLite files: one setState end to end (memory update,
// queued jobs, the worker running them) and one page-load row with a 50 KB page text. Each runs with
// SQLite's default settings and with WAL and synchronous=NORMAL on the connection, to show what the
// player waits for.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/util.hpp"
#include "game/page_log.hpp"
#include "game/state.hpp"
#include "support/base_dir.hpp"
#include "support/fake_session.hpp"

namespace tarnwick {
namespace {

// Arg 0: SQLite's defaults (rollback journal, synchronous=FULL); 1: WAL with synchronous=NORMAL;
// 2: synchronous=NORMAL on the rollback journal (a connection setting only, the file is unchanged).
std::vector<std::string> settingsOf(const benchmark::State& state) {
  switch (state.range(0)) {
    case 1:
      return {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;"};
    case 2:
      return {"PRAGMA synchronous=NORMAL;"};
    default:
      return {};
  }
}

const char* labelOf(const benchmark::State& state) {
  static const char* const kLabels[] = {"SQLite defaults", "WAL, synchronous=NORMAL", "synchronous=NORMAL"};
  return kLabels[state.range(0)];
}

void loadSession(test::FakeSession& session) {
  session.setLoadedState(StateKey{"Tester", 3, 5, md5hex("abc123")},
                         StateMaps{{}, {{"character", "Tester"}, {"ascension number", "3"}}, {}, {}, {}});
}

// A fight value: memory, its INSERT, the turns-played row; no server copy. Waits for the worker each time.
void BM_SetStateEndToEnd(benchmark::State& state) {
  test::ScopedBaseDir base;
  test::FakeSession session(settingsOf(state));
  loadSession(session);
  RefType ref = session.ref();
  long i = 0;
  for (auto _ : state) {
    ++i;
    setState(ref, "day", "fight.turn" + std::to_string(i % 64), std::to_string(i));
    session.drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(labelOf(state));
}
BENCHMARK(BM_SetStateEndToEnd)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What the caller of setState pays: the memory update and two queued jobs (the worker runs meanwhile).
void BM_SetStateCaller(benchmark::State& state) {
  test::ScopedBaseDir base;
  test::FakeSession session(settingsOf(state));
  loadSession(session);
  RefType ref = session.ref();
  long i = 0;
  for (auto _ : state) {
    ++i;
    setState(ref, "day", "fight.turn" + std::to_string(i % 64), std::to_string(i));
  }
  session.drain();  // outside the timed loop
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(labelOf(state));
}
// Bounded: the worker is left with every queued job to finish after the loop.
BENCHMARK(BM_SetStateCaller)->DenseRange(0, 2)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One pageloads row with a 50 KB page, written and waited for.
void BM_PrintLogMsg50KB(benchmark::State& state) {
  test::ScopedBaseDir base;
  test::FakeSession session(settingsOf(state));
  loadSession(session);
  RefType ref = session.ref();
  std::string page(50 * 1024, 'x');
  std::optional<StateMaps> snapshot = session.loadedState()->second;
  Uri uri = mkUri("/fight.php?action=attack");
  for (auto _ : state) {
    log_page_result(ref, "{\"status\":{}}", WallClock::now(), snapshot, uri, Params{{"action", "attack"}},
                    uri, page, "{\"status\":{}}", snapshot);
    session.drain();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  state.SetLabel(labelOf(state));
}
BENCHMARK(BM_PrintLogMsg50KB)->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
