// The ascension-log tools on a real SQLite log of page-like text (about 16 MB, 400 rows of 40 KB pages
// built from a 3000-word vocabulary, so it compresses about as much as game pages do): bzip2 compression
// and the read-back check with the pause switched off, what the 100 ms pauses add for that log, the
// decompression into the parse copy, and the gzip of a parsed log's JSON.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/sqlite.hpp"
#include "core/util.hpp"
#include "proxy/ascension_logs.hpp"
#include "proxy/tarnwick_server_db.hpp"
#include "support/base_dir.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string pageLikeText(std::mt19937& rng, size_t n) {
  static const std::vector<std::string> words = [] {
    std::mt19937 wordRng(11);
    std::vector<std::string> list;
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (size_t k = 0, len = 3 + wordRng() % 8; k < len; ++k) w += static_cast<char>('a' + wordRng() % 26);
      list.push_back(w);
    }
    return list;
  }();
  std::string text = "<html><head><link rel=stylesheet href=/styles.css></head><body><table><tr><td>";
  while (text.size() < n) {
    text += words[rng() % words.size()];
    text +=
        (rng() % 12 == 0) ? "</td></tr>\n<tr><td class=small>" + std::to_string(rng() % 10000) + " " : " ";
  }
  text.resize(n);
  return text;
}

// One log database for all benchmarks of the run, under a temporary base directory.
struct LogFixture {
  test::ScopedBaseDir base;
  std::string path;
  std::string compressedPath;
  size_t size = 0;

  LogFixture() {
    path = getFilePath("sqlite3 log", "Bench-1.ascension-log.sqlite3");
    Db db = Db::open(path);
    doQuery_(db, kPageloadsCreateSql, {});
    doQuery_(db, "BEGIN;", {});
    std::mt19937 rng(5);
    for (int i = 0; i < 400; ++i) {
      doQuery_(db,
               "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
               "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
               {"2024-03-05 07:08:09 CET", pageLikeText(rng, 600), pageLikeText(rng, 600), "[]", "[]",
                "0123456789abcdef0123456789abcdef", "http://game.example/fight.php?turn=" + std::to_string(i),
                std::nullopt, "http://game.example/fight.php", pageLikeText(rng, 40'000)});
    }
    doQuery_(db, "COMMIT;", {});
    size = fs::file_size(path);
    compressedPath = path + ".bz2";
    std::string compressed = force_with_pauses(bz2CompressedChunks(path), [] {});
    Fd file = openForWriting(compressedPath);
    writeAll(file, compressedPath, compressed);
    closeChecked(file, compressedPath);
  }
};

LogFixture& fixture() {
  static LogFixture f;
  return f;
}

void BM_Bz2CompressLogNoPause(benchmark::State& state) {
  LogFixture& f = fixture();
  int chunks = 0;
  size_t compressed = 0;
  for (auto _ : state) {
    chunks = 0;
    std::string out = force_with_pauses(bz2CompressedChunks(f.path), [&] { ++chunks; });
    compressed = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
  state.counters["log_MB"] = static_cast<double>(f.size) / 1e6;
  state.counters["ratio"] = static_cast<double>(f.size) / static_cast<double>(compressed);
  state.counters["chunks"] = chunks;
}
BENCHMARK(BM_Bz2CompressLogNoPause)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VerifyCompressedCopyNoPause(benchmark::State& state) {
  LogFixture& f = fixture();
  int chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    bool same = compressedCopyMatches(f.path, f.compressedPath, [&] { ++chunks; });
    if (!same) state.SkipWithError("the copy does not match");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
  // What the pauses add to one compress_logs of this log: one per chunk compressed and per chunk read back.
  state.counters["paced_pause_s"] = 2.0 * chunks * std::chrono::duration<double>(kChunkPause).count();
}
BENCHMARK(BM_VerifyCompressedCopyNoPause)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrepareCompressedLogCopy(benchmark::State& state) {
  LogFixture& f = fixture();
  test::TempDir work;
  fs::create_directories(work.path() / "cache/files");
  fs::path old = fs::current_path();
  fs::current_path(work.path());
  for (auto _ : state) benchmark::DoNotOptimize(prepare_log_copy(f.compressedPath, true));
  fs::current_path(old);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_PrepareCompressedLogCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GzipParsedJson(benchmark::State& state) {
  std::mt19937 rng(9);
  std::string json = "[";
  while (json.size() < 4'000'000)
    json += "{\"turn\":" + std::to_string(rng() % 1000) + ",\"text\":\"" + pageLikeText(rng, 200) + "\"},";
  json.back() = ']';
  size_t compressed = 0;
  for (auto _ : state) compressed = gzipCompress(json).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["ratio"] = static_cast<double>(json.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_GzipParsedJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick
