// The bzip2 and gzip streams and the paced chunk reading, checked against the libraries' own one-shot
// calls: what we compress, libbz2/zlib decompress; what they compress, we decompress; broken input fails.
#include "proxy/ascension_logs_streams.hpp"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarnwick {
namespace {

using test::TempDir;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which keeps the compressed output about as long as the input.
std::string randomBytes(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Page-like text: compresses well, as real logs do.
std::string pageText(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i)
    s += "<tr><td class=small>Turn " + std::to_string(i) + ": you win the fight</td></tr>\n";
  // The loop stops at the first row that reaches n, so the cut usually falls inside a row and the
  // result has exactly n bytes.
  s.resize(n);
  return s;
}

std::string libbz2Decompress(const std::string& compressed, size_t expectedSize) {
  // The spare byte lets an output that is one byte too long show up as a difference in the
  // caller's comparison, and keeps the buffer non-empty when nothing is expected.
  std::string out(expectedSize + 1, '\0');
  // This goes in as the room available and comes back as the number of bytes written, which is why
  // the string is resized to it afterwards.
  unsigned int length = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(compressed.data()),
                                      static_cast<unsigned int>(compressed.size()), 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(length);
  return out;
}

std::string libbz2Compress(const std::string& bytes) {
  // One percent plus 600 bytes is the room libbz2 asks for to be sure the output fits, so 200,000
  // input bytes get 202,600.
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  // The 9 selects blocks of 900,000 bytes, and the last 0 selects the library's default work
  // factor. Both affect the exact output bytes that the round-trip test compares.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(bytes.data()),
                                     static_cast<unsigned int>(bytes.size()), 9, 0, 0),
            BZ_OK);
  out.resize(length);
  return out;
}

std::string decompressAll(const std::string& compressed) {
  std::string out;
  bz2Decompress(bytesChunk(compressed), [&](std::string_view b) { out += b; });
  return out;
}

// Draws from the source until it gives nullopt. An empty string would not end the loop, so a
// source that yields empty chunks is visible to the caller.
std::vector<std::string> takeAll(const ChunkSource& source) {
  std::vector<std::string> chunks;
  while (std::optional<std::string> c = source()) chunks.push_back(std::move(*c));
  return chunks;
}

TEST(Bz2Stream, FileCompressionRoundTripsInBoundedChunks) {
  TempDir dir;
  const std::pair<const char*, std::string> inputs[] = {
      {"empty", ""}, {"one byte", "x"}, {"pages", pageText(700'000)}, {"random", randomBytes(200'000)}};
  for (const auto& [label, bytes] : inputs) {
    SCOPED_TRACE(label);
    std::string path = dir.write("log", bytes).string();
    std::vector<std::string> chunks = takeAll(bz2CompressedChunks(path));
    std::string compressed;
    for (const std::string& c : chunks) {
      EXPECT_FALSE(c.empty());
      EXPECT_LE(c.size(), kChunkSize);
      compressed += c;
    }
    // Holds for the empty input as well, because bzip2 writes a header and a trailer even when
    // there is no data.
    EXPECT_EQ(compressed.substr(0, 3), "BZh");
    EXPECT_EQ(libbz2Decompress(compressed, bytes.size()), bytes);
    EXPECT_EQ(decompressAll(compressed), bytes);
    // The same bytes as the library's one-shot call with the default settings.
    EXPECT_EQ(compressed, libbz2Compress(bytes));
  }
}

TEST(Bz2Stream, DecompressionTakesInputInAnyChunking) {
  std::string bytes = pageText(300'000);
  std::string compressed = libbz2Compress(bytes);
  // The position is shared rather than held by value, so copies of the source function continue
  // from one common place instead of each starting again at 0.
  auto position = std::make_shared<size_t>(0);
  ChunkSource tiny = [&, position]() -> std::optional<std::string> {
    if (*position >= compressed.size()) return std::nullopt;
    // At the end substr gives only what is left, so the final piece may be shorter than 7 bytes.
    // Pieces this small split the stream's header and its block contents across calls.
    std::string chunk = compressed.substr(*position, 7);
    *position += chunk.size();
    return chunk;
  };
  std::string out;
  bz2Decompress(tiny, [&](std::string_view b) { out += b; });
  EXPECT_EQ(out, bytes);
}

TEST(Bz2Stream, BrokenInputFails) {
  std::string good = libbz2Compress(pageText(100'000));
  std::string flipped = good;
  // XOR with a nonzero mask is certain to change the byte, whatever it was.
  flipped[flipped.size() / 2] ^= 0x55;
  std::string bytes = randomBytes(50'000);
  // Input must be exactly one complete stream: bytes after its end are an error, even if they form
  // a second valid stream. "BZh9" is a complete header with nothing behind it, so it counts as cut
  // short.
  const std::pair<const char*, std::string> cases[] = {
      {"corrupt", flipped},
      {"cut short", good.substr(0, good.size() - 10)},
      {"trailing bytes", good + "more"},
      {"two streams", good + good},
      {"not bzip2", bytes},
      {"header only", "BZh9"},
  };
  for (const auto& [label, input] : cases) {
    SCOPED_TRACE(label);
    EXPECT_THROW(decompressAll(input), CompressionError);
  }
  // Empty input is an error here too, unlike the empty file in the round trip, whose compressed
  // form still has bytes.
  std::string nothing;
  EXPECT_THROW(bz2Decompress(bytesChunk(""), [&](std::string_view b) { nothing += b; }), CompressionError);
}

// Text that starts with a good "BZh9" gets past the header check and fails as corrupt data, while
// text without it fails as not being bzip2 at all.
TEST(Bz2Stream, ErrorTextsNameTheLibraryCall) {
  try {
    decompressAll("BZh9 not really");
    FAIL() << "no exception";
  } catch (const CompressionError& e) {
    EXPECT_STREQ(e.what(), "bzip2 BZ2_bzDecompress: corrupt data (BZ_DATA_ERROR -4)");
  }
  try {
    decompressAll("plain text");
    FAIL() << "no exception";
  } catch (const CompressionError& e) {
    EXPECT_STREQ(e.what(), "bzip2 BZ2_bzDecompress: not bzip2 data (BZ_DATA_ERROR_MAGIC -5)");
  }
}

TEST(ForceWithPauses, OnePauseAfterEachChunkTaken) {
  std::vector<std::string> events;
  std::vector<std::string> chunks = {"ab", "c", "def"};
  size_t next = 0;
  ChunkSource source = [&]() -> std::optional<std::string> {
    if (next == chunks.size()) {
      events.push_back("end");
      return std::nullopt;
    }
    events.push_back("take " + chunks[next]);
    return chunks[next++];
  };
  // The event list pins the order: the pause comes after a chunk is taken and before the next one
  // is asked for, and the end of the source brings none. Three chunks therefore mean three pauses.
  EXPECT_EQ(force_with_pauses(source, [&] { events.push_back("pause"); }), "abcdef");
  EXPECT_EQ(events,
            (std::vector<std::string>{"take ab", "pause", "take c", "pause", "take def", "pause", "end"}));
  int pauses = 0;
  EXPECT_EQ(force_with_pauses(bytesChunk(""), [&] { ++pauses; }), "");
  EXPECT_EQ(pauses, 0);
}

TEST(ForceWithPauses, TheDefaultPauseIsATenthOfASecond) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(force_with_pauses(bytesChunk("x")), "x");
  // Only a lower limit is checked, since a sleep may last longer than asked on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(100'000));
}

TEST(FileChunks, ReadsTheFileInChunksAndFailsForAMissingFile) {
  TempDir dir;
  // Two full chunks and five bytes over give three chunks, the last one short.
  std::string bytes = randomBytes(kChunkSize * 2 + 5);
  std::vector<std::string> chunks = takeAll(fileChunks(dir.write("f", bytes).string()));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], bytes);
  // An empty file gives no chunk at all, not one empty chunk.
  EXPECT_TRUE(takeAll(fileChunks(dir.write("empty", "").string())).empty());
  // The source is never drawn from here, so the failure has to come from opening the file in the
  // call itself.
  EXPECT_THROW(fileChunks((dir.path() / "missing").string()), IoError);
}

TEST(Gzip, ZlibInflatesWhatWeCompress) {
  for (const std::string& bytes :
       {std::string(), std::string("{\"turns\":3}"), randomBytes(100'000), pageText(1'000'000)}) {
    std::string gz = gzipCompress(bytes);
    // A gzip file has at least a 10-byte header and an 8-byte trailer, so even empty input gives
    // 18 bytes or more.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    z_stream s{};
    // The 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so a
    // bare zlib stream would fail.
    ASSERT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
    std::string out(bytes.size() + 1, '\0');
    s.next_in = reinterpret_cast<Bytef*>(gz.data());
    s.avail_in = static_cast<uInt>(gz.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH needs all input and enough output room in one call. Z_STREAM_END also means that
    // the checksum and length in the trailer agreed, and the next check shows that nothing follows
    // the trailer.
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u);
    out.resize(s.total_out);
    inflateEnd(&s);
    EXPECT_EQ(out, bytes);
  }
}

TEST(Files, WritesReplaceAndExclusiveCreationRefusesAnExistingFile) {
  TempDir dir;
  std::string path = (dir.path() / "f").string();
  // The first text is longer on purpose: if the second write did not cut the file, the end of the
  // first would still be there.
  writeFileBytes(path, "first, longer");
  writeFileBytes(path, "second");
  EXPECT_EQ(dir.read("f"), "second");
  try {
    // With true the file must not exist yet. The call fails with EEXIST, and the last check shows
    // that the old contents were not cut on the way.
    openForWriting(path, true);
    FAIL() << "no exception";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), EEXIST);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's own error text open.
    EXPECT_EQ(std::string(e.what()).rfind("create " + path + ": ", 0), 0u);
  }
  EXPECT_EQ(dir.read("f"), "second");
}

}  // namespace
}  // namespace tarnwick
