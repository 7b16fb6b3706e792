// Fuzzes the strict text-form reader (read_maybe) with the types the cache and state files are read as:
// the freshness stamps, the chat-state maps, the data-file record lists, the pulverize groups and text
// lists, the form lists kept in the page-load log, and integers. Arbitrary bytes must give a value or
// none, never a crash, an overflow or a hang. A value that reads must be written back (show) to a text
// that reads as the same value, also with the one line end the files may end in; and any text must come
// back unchanged through its quoted literal. The first input byte picks the type (or the quoted-literal
// check), so each run spends its time on one reader.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNWICK_FUZZ=ON
//   cmake --build build-fuzz --target text_form_fuzz
//   build-fuzz/fuzz/text_form_fuzz -max_len=4096 fuzz/corpus/text_form_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/read.hpp"
#include "core/show.hpp"
#include "core/util_types.hpp"

using namespace tarnwick;

namespace {

using Stamp = std::pair<std::string, TimePoint>;                                      // cache/data/last_*
using PulverizeGroups = std::vector<std::pair<std::string, std::vector<long long>>>;  // pulverize-groups

template <typename T>
void checkReads(std::string_view text) {
  std::optional<T> value = read_maybe<T>(text);
  if (!value) return;
  std::string shown = show(*value);
  if (read_maybe<T>(shown) != value) std::abort();
  if (read_maybe<T>(shown + "\n") != value) std::abort();
  if (read_maybe<T>(shown + "\n\n")) std::abort();
}

// Any text (a map's names and values alike) survives its quoted literal, alone and inside a map.
void checkQuoted(std::string_view text) {
  std::string raw(text);
  if (read_maybe<std::string>(showString(raw)) != raw) std::abort();
  size_t cut = text.find('\x01');
  StateMap map;
  map[std::string(text.substr(0, cut))] =
      cut == std::string_view::npos ? "" : std::string(text.substr(cut + 1));
  if (read_maybe<StateMap>(show(map)) != map) std::abort();
}

// By the first input byte; the seeds begin with the digit of their check.
constexpr void (*kChecks[])(std::string_view) = {
    checkReads<Stamp>,
    checkReads<StateMap>,
    checkReads<std::vector<Params>>,
    checkReads<Params>,
    checkReads<PulverizeGroups>,
    checkReads<std::vector<std::string>>,
    checkReads<long long>,
    checkQuoted,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kChecks[data[0] % std::size(kChecks)](text);
  return 0;
}
