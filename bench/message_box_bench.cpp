// The page message box on game-sized pages: one long line holding the main table, many lines with the
// main table on a short last line, and a page without the main table.
#include <benchmark/benchmark.h>

#include <string>

#include "proxy/answers.hpp"

namespace {

std::string repeated(size_t bytes, const std::string& piece) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

const std::string kRow = "<tr><td>cell</td><td>value</td></tr>";
const std::string kHead = "<html><head><script>var x = 1;</script></head><body>";
const std::string kTable = "<div style='overflow: auto'><center><table>";
const std::string kTail = "</table></center></div></body></html>";

std::string oneLinePage(size_t bytes) {
  return kHead + repeated(bytes / 3, kRow) + kTable + repeated(bytes, kRow) + kTail;
}
std::string manyLinesPage(size_t bytes) {
  return kHead + "\n" + repeated(bytes, kRow + "\n") + kTable + repeated(1000, kRow) + kTail;
}
std::string pageWithoutTable(size_t bytes) {
  return kHead + "\n" + repeated(bytes, kRow + "\n") + "</body></html>";
}

void run(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    std::string out = tarnwick::add_error_message_to_page("Error: process-page.lua failed", page);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_OneLinePage(benchmark::State& state) { run(state, oneLinePage(state.range(0))); }
void BM_ManyLinesPage(benchmark::State& state) { run(state, manyLinesPage(state.range(0))); }
void BM_PageWithoutMainTable(benchmark::State& state) { run(state, pageWithoutTable(state.range(0))); }

BENCHMARK(BM_OneLinePage)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_ManyLinesPage)->Arg(10'000)->Arg(100'000);
BENCHMARK(BM_PageWithoutMainTable)->Arg(100'000);

}  // namespace
