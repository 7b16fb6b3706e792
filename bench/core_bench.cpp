// Core helpers on page-sized inputs: regex groups with the page message-box pattern (a 100 KB page on one
// line, and 100 KB over 2,000 lines), MD5, and the quoted-literal writer and reader on 100 KB of text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "core/read.hpp"
#include "core/regex.hpp"
#include "core/show.hpp"
#include "core/util.hpp"

namespace {

constexpr size_t kPageBytes = 100'000;
constexpr size_t kLines = 2'000;

const std::string kBoxPattern = "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$";
const std::string kHead = "<html><head><script>var x = 1;</script></head><body>";
const std::string kMarker = "<div style='overflow: auto'><center><table>";
const std::string kTail = "</table></center></div></body></html>";

// Table rows of the given length (at least 20).
std::string row(size_t length) {
  std::string r = "<tr><td>";
  while (r.size() + 10 < length) r += 'x';
  return r + "</td></tr>";
}

// The head, a third of the rows, the main table, the other rows and the tail, all on one line.
std::string oneLinePage() {
  std::string rows;
  while (rows.size() < kPageBytes) rows += row(50);
  return kHead + rows.substr(0, rows.size() / 3) + kMarker + rows.substr(rows.size() / 3) + kTail;
}

// The same bytes over 2,000 lines; the main table opens a line of its own near the middle, the tail is
// on the last line (so nothing matches, as on most game pages).
std::string manyLinesPage() {
  std::string page = kHead + "\n";
  size_t length = kPageBytes / kLines;
  for (size_t i = 0; i < kLines; ++i) {
    if (i == kLines / 2) page += kMarker;
    page += row(length - 1) + "\n";
  }
  return page + kTail;
}

// Every line of the many-lines page matching: marker and tail on each line.
std::string manyMatchingLinesPage() {
  std::string page;
  std::string line = "<p>" + kMarker + "x</body></html>z\n";
  while (page.size() < kPageBytes) page += line;
  return page;
}

// 100 KB of text with blanks, quotes, backslashes, line feeds and UTF-8 bytes.
std::string mixedText() {
  std::string piece =
      "Dear \"player\", you got 3 items\\n: caf\xc3\xa9 \xe2\x82\xac"
      "5\tdone\n";
  std::string text;
  while (text.size() < kPageBytes) text += piece;
  return text;
}

void runRegex(benchmark::State& state, const std::string& page, size_t expectedMatches) {
  tarnwick::Regex regex(kBoxPattern);
  for (auto _ : state) {
    auto matches = tarnwick::matchRegexGroups(regex, page);
    if (matches.size() != expectedMatches) state.SkipWithError("unexpected match count");
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}

void BM_BoxRegexOneLine(benchmark::State& state) { runRegex(state, oneLinePage(), 1); }
void BM_BoxRegexManyLines(benchmark::State& state) { runRegex(state, manyLinesPage(), 0); }
void BM_BoxRegexManyMatchingLines(benchmark::State& state) {
  std::string page = manyMatchingLinesPage();
  runRegex(state, page, static_cast<size_t>(std::count(page.begin(), page.end(), '\n')));
}

void BM_Md5Hex(benchmark::State& state) {
  std::string text = mixedText().substr(0, static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::md5hex(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ShowString(benchmark::State& state) {
  std::string text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::showString(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadString(benchmark::State& state) {
  std::string text = mixedText();
  std::string shown = tarnwick::showString(text);
  for (auto _ : state) {
    auto back = tarnwick::read_maybe<std::string>(shown);
    if (!back || *back != text) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shown.size()));
}

BENCHMARK(BM_BoxRegexOneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxRegexManyLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxRegexManyMatchingLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Hex)->Arg(32)->Arg(kPageBytes);
BENCHMARK(BM_ShowString)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadString)->Unit(benchmark::kMicrosecond);

}  // namespace
