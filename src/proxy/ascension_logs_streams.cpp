/*
 * Moves bytes through bzip2 and zlib in bounded steps, and reads and writes files through POSIX
 * descriptors. Each library stream sits in a heap-held state object, and the step methods share
 * one helper that sets the stream's pointers and counts what moved. Chunk sources pull on demand:
 * taking a compressed chunk runs the compressor, which in turn reads the file when its input is
 * used up. Decompression goes the other way, pulling compressed chunks and pushing plain bytes to
 * a sink. Copies of a source share one position, so a sequence can be taken only once.
 */
#include "proxy/ascension_logs_streams.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

namespace tarnwick {

namespace {

// ----- Result codes: one conversion per library --------------------------------------------------------

const char* bz2CodeName(int code) {
  // The stream calls return bare numbers, so the names used in error texts come from this table.
  switch (code) {
    case BZ_SEQUENCE_ERROR:
      return "BZ_SEQUENCE_ERROR";
    case BZ_PARAM_ERROR:
      return "BZ_PARAM_ERROR";
    case BZ_MEM_ERROR:
      return "BZ_MEM_ERROR";
    case BZ_DATA_ERROR:
      return "BZ_DATA_ERROR";
    case BZ_DATA_ERROR_MAGIC:
      return "BZ_DATA_ERROR_MAGIC";
    case BZ_IO_ERROR:
      return "BZ_IO_ERROR";
    case BZ_UNEXPECTED_EOF:
      return "BZ_UNEXPECTED_EOF";
    case BZ_OUTBUFF_FULL:
      return "BZ_OUTBUFF_FULL";
    case BZ_CONFIG_ERROR:
      return "BZ_CONFIG_ERROR";
    default:
      return "unknown result code";
  }
}

// A file without the bzip2 signature gives "bzip2 BZ2_bzDecompress: not bzip2 data
// (BZ_DATA_ERROR_MAGIC -5)", which tells a wrong file apart from a damaged one.
[[noreturn]] void throwBz2(std::string_view call, int code) {
  const char* reason = code == BZ_DATA_ERROR_MAGIC ? "not bzip2 data"
                       : code == BZ_DATA_ERROR     ? "corrupt data"
                       : code == BZ_MEM_ERROR      ? "out of memory"
                                                   : "failed";
  throw CompressionError("bzip2 " + std::string(call) + ": " + reason + " (" + bz2CodeName(code) + " " +
                         std::to_string(code) + ")");
}

// The stream's own message is preferred because it is more specific; without a stream or a
// message, zlib's general text for the code is used.
[[noreturn]] void throwZlib(std::string_view call, int code, const z_stream* stream) {
  std::string reason = stream != nullptr && stream->msg != nullptr ? stream->msg : zError(code);
  throw CompressionError("zlib " + std::string(call) + ": " + reason + " (" + std::to_string(code) + ")");
}

// The libraries count in unsigned int; longer inputs go over several steps.
unsigned int clampToUInt(size_t n) { return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX)); }

// A library stream with its end call. The stream points back at itself, so it lives on the heap and
// never moves; `live` is set once its init succeeded, so the end call runs exactly for an initialised
// stream.
template <typename S, int (*End)(S*)>
struct LibraryStream {
  // Zeroed before init: null allocator fields make both libraries use their default allocation.
  S stream{};
  bool live = false;
  ~LibraryStream() {
    if (live) End(&stream);
  }
};

// Points the stream at the input and the room, runs call(all input given) which gives whether the
// stream ended, and reports what was taken and written.
template <typename S, typename Call>
StreamStep runStep(S& s, std::string_view input, char* out, size_t capacity, Call call) {
  unsigned int given = clampToUInt(input.size());
  unsigned int room = clampToUInt(capacity);
  // Both libraries declare the input pointer differently, hence the decltype; the const_cast is
  // sound because they only read the input.
  s.next_in = reinterpret_cast<decltype(s.next_in)>(const_cast<char*>(input.data()));
  s.avail_in = given;
  s.next_out = reinterpret_cast<decltype(s.next_out)>(out);
  s.avail_out = room;
  // With a 64-bit size_t, an input of 5 GiB gives 4294967295 bytes now and passes false, so a
  // compressor holds back its finish request until a later step offers the remainder.
  bool ended = call(given == input.size());
  return {given - s.avail_in, room - s.avail_out, ended};
}

}  // namespace

// ----- bzip2 -------------------------------------------------------------------------------------------

struct Bz2Compressor::State : LibraryStream<bz_stream, BZ2_bzCompressEnd> {};

Bz2Compressor::Bz2Compressor() : state_(std::make_unique<State>()) {
  // Block size 9, no verbosity, work factor 0 for the default. When init fails, the throw destroys
  // the state with `live` still false, so the end call is skipped.
  if (int rc = BZ2_bzCompressInit(&state_->stream, 9, 0, 0); rc != BZ_OK) throwBz2("BZ2_bzCompressInit", rc);
  state_->live = true;
}
// Defined here because unique_ptr needs the complete State to delete it. A move hands over only
// the pointer, so the library's stream keeps its address; the moved-from object has no state and
// must not be stepped.
Bz2Compressor::~Bz2Compressor() = default;
Bz2Compressor::Bz2Compressor(Bz2Compressor&&) noexcept = default;
Bz2Compressor& Bz2Compressor::operator=(Bz2Compressor&&) noexcept = default;

StreamStep Bz2Compressor::step(std::string_view input, char* out, size_t capacity, bool finish) {
  bz_stream& s = state_->stream;
  return runStep(s, input, out, capacity, [&](bool allGiven) {
    // Once BZ_FINISH has been given, libbz2 accepts no new input, so it waits until the last bytes
    // are in this step. In BZ_RUN a call that can make no progress is an error, so callers must
    // not pass empty input without `finish`.
    int rc = BZ2_bzCompress(&s, finish && allGiven ? BZ_FINISH : BZ_RUN);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) throwBz2("BZ2_bzCompress", rc);
    return rc == BZ_STREAM_END;
  });
}

struct Bz2Decompressor::State : LibraryStream<bz_stream, BZ2_bzDecompressEnd> {};

Bz2Decompressor::Bz2Decompressor() : state_(std::make_unique<State>()) {
  if (int rc = BZ2_bzDecompressInit(&state_->stream, 0, 0); rc != BZ_OK) throwBz2("BZ2_bzDecompressInit", rc);
  state_->live = true;
}
Bz2Decompressor::~Bz2Decompressor() = default;
Bz2Decompressor::Bz2Decompressor(Bz2Decompressor&&) noexcept = default;
Bz2Decompressor& Bz2Decompressor::operator=(Bz2Decompressor&&) noexcept = default;

StreamStep Bz2Decompressor::step(std::string_view input, char* out, size_t capacity) {
  bz_stream& s = state_->stream;
  return runStep(s, input, out, capacity, [&](bool) {
    int rc = BZ2_bzDecompress(&s);
    // Running out of input is still BZ_OK here, so a truncated stream is not noticed at this
    // level; bz2Decompress detects it.
    if (rc != BZ_OK && rc != BZ_STREAM_END) throwBz2("BZ2_bzDecompress", rc);
    return rc == BZ_STREAM_END;
  });
}

// ----- gzip --------------------------------------------------------------------------------------------

struct GzipCompressor::State : LibraryStream<z_stream, deflateEnd> {};

GzipCompressor::GzipCompressor() : state_(std::make_unique<State>()) {
  // Window bits 15 + 16: the gzip wrapper around the default window.
  int rc = deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throwZlib("deflateInit2", rc, nullptr);
  state_->live = true;
}
GzipCompressor::~GzipCompressor() = default;
GzipCompressor::GzipCompressor(GzipCompressor&&) noexcept = default;
GzipCompressor& GzipCompressor::operator=(GzipCompressor&&) noexcept = default;

StreamStep GzipCompressor::step(std::string_view input, char* out, size_t capacity, bool finish) {
  z_stream& s = state_->stream;
  return runStep(s, input, out, capacity, [&](bool allGiven) {
    int rc = deflate(&s, finish && allGiven ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR means only that no progress was possible with this input and room; the stream
    // stays usable, so it is reported as a step that did not end.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throwZlib("deflate", rc, &s);
    return rc == Z_STREAM_END;
  });
}

std::string gzipCompress(std::string_view bytes) {
  GzipCompressor compressor;
  // The first guess is a quarter of the input but at least one chunk: 1,000,000 bytes start with
  // 250,000 of room, which doubles to 500,000 if that fills up.
  std::string out(std::max<size_t>(kChunkSize, bytes.size() / 4), '\0');
  size_t filled = 0;
  for (;;) {
    // Growing before the step keeps the capacity above zero. The output pointer is taken afresh
    // afterwards, since resizing can move the buffer.
    if (filled == out.size()) out.resize(out.size() * 2);
    StreamStep s = compressor.step(bytes, out.data() + filled, out.size() - filled, true);
    bytes.remove_prefix(s.consumed);
    filled += s.produced;
    if (s.ended) break;
  }
  out.resize(filled);
  return out;
}

// ----- Chunk sources -----------------------------------------------------------------------------------

void pauseBetweenChunks() { std::this_thread::sleep_for(kChunkPause); }

std::string force_with_pauses(const ChunkSource& chunks, const Pause& pause) {
  std::string all;
  // At the default pause, 1 MiB arriving in full chunks is 32 chunks and so takes at least 3.2
  // seconds.
  while (std::optional<std::string> chunk = chunks()) {
    pause();
    all += *chunk;
  }
  return all;
}

ChunkSource fileChunks(const std::string& path) {
  auto file = std::make_shared<Fd>(openForReading(path));
  return [file, path]() -> std::optional<std::string> {
    if (!*file) return std::nullopt;
    std::string chunk(kChunkSize, '\0');
    size_t n = readSome(*file, path, chunk.data(), chunk.size());
    if (n == 0) {
      // Resetting the descriptor makes later calls stop at the check above instead of reading
      // again.
      file->reset();
      return std::nullopt;
    }
    // A read may be short: 40,000 bytes typically come as 32,768 and 7,232, and the next read
    // gives 0.
    chunk.resize(n);
    return chunk;
  };
}

ChunkSource bytesChunk(std::string bytes) {
  auto held = std::make_shared<std::optional<std::string>>(std::move(bytes));
  return [held]() -> std::optional<std::string> {
    // Moving out of an optional would leave it engaged, so exchange empties it explicitly; the
    // second call then gives none.
    std::optional<std::string> chunk = std::exchange(*held, std::nullopt);
    if (chunk && chunk->empty()) return std::nullopt;
    return chunk;
  };
}

namespace {

// The compressor fed from a file: its input chunk, what is left of it, and where the stream stands.
struct CompressingReader {
  ChunkSource input;
  Bz2Compressor compressor;
  std::string chunk;
  // Views into `chunk`, so `chunk` may be replaced only when this is empty, and the reader must
  // stay where it is while in use.
  std::string_view rest;
  bool inputDone = false;
  bool ended = false;

  // Fills up to kChunkSize bytes of compressed output; none once the stream is complete.
  std::optional<std::string> next() {
    if (ended) return std::nullopt;
    std::string out(kChunkSize, '\0');
    size_t filled = 0;
    // One step often writes nothing, since bzip2 gathers a whole block before compressing it; the
    // loop goes on until the room is full or the stream ends.
    while (filled < out.size() && !ended) {
      if (rest.empty() && !inputDone) {
        std::optional<std::string> more = input();
        inputDone = !more;
        chunk = more ? std::move(*more) : std::string();
        rest = chunk;
      }
      // `inputDone` never goes back to false, so every step after the last input repeats the
      // finish request, as the compressor requires.
      StreamStep s = compressor.step(rest, out.data() + filled, out.size() - filled, inputDone);
      rest.remove_prefix(s.consumed);
      filled += s.produced;
      ended = s.ended;
    }
    if (filled == 0) return std::nullopt;  // the end came with the previous chunk
    out.resize(filled);
    return out;
  }
};

}  // namespace

ChunkSource bz2CompressedChunks(const std::string& path) {
  // Shared because std::function must be copyable while the compressor can only be moved; it also
  // keeps the address that `rest` depends on stable.
  auto reader = std::make_shared<CompressingReader>();
  reader->input = fileChunks(path);
  return [reader] { return reader->next(); };
}

void bz2Decompress(const ChunkSource& compressed, const ByteSink& sink) {
  Bz2Decompressor decompressor;
  std::string out(kChunkSize, '\0');
  std::optional<std::string> chunk = compressed();
  std::string_view rest = chunk ? std::string_view(*chunk) : std::string_view();
  for (;;) {
    // The next chunk is fetched only when the current one is used up, because `rest` points into
    // it. Once the source is over, steps continue with empty input to drain output the library
    // still holds.
    if (rest.empty() && chunk) {
      chunk = compressed();
      rest = chunk ? std::string_view(*chunk) : std::string_view();
    }
    StreamStep s = decompressor.step(rest, out.data(), out.size());
    rest.remove_prefix(s.consumed);
    // The sink's view is valid only during the call, as the next step overwrites the buffer. Bytes
    // are handed over before the stream is known to be whole, so a sink may have received data
    // when this function throws.
    if (s.produced > 0) sink(std::string_view(out.data(), s.produced));
    if (s.ended) break;
    // No input left, nothing written and no end reached: further steps could not change that. An
    // empty source also ends here.
    if (!chunk && s.produced == 0)
      throw CompressionError("bzip2: the data ends before the end of its stream");
  }
  // Extra bytes may lie in the current chunk or in one not yet taken, so both are checked. A file
  // made of several joined bzip2 streams is therefore rejected.
  if (!rest.empty() || (chunk && compressed()))
    throw CompressionError("bzip2: more data follows the end of the stream");
}

// ----- Files -------------------------------------------------------------------------------------------

Fd openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwErrno("open " + path);
  return Fd(fd);
}

Fd openForWriting(const std::string& path, bool exclusive) {
  // O_EXCL with O_CREAT makes the existence check and the creation one atomic step, so of two
  // threads creating the same path only one succeeds.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throwErrno("create " + path);
  return Fd(fd);
}

size_t readSome(const Fd& file, const std::string& path, char* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::read(file.get(), buffer, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal that interrupts the read before any data arrives is no failure, so the read is
    // repeated.
    if (errno != EINTR) throwErrno("read " + path);
  }
}

void writeAll(const Fd& file, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("write " + path);
    // write may accept only part of the bytes; the loop continues with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void closeChecked(Fd& file, const std::string& path) {
  // Ownership is given up before closing, so the descriptor is not closed a second time when this
  // throws. The close is not retried, since the number may already belong to another file.
  if (::close(file.release()) != 0) throwErrno("close " + path);
}

void syncFile(const Fd& file, const std::string& path) {
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) throwErrno("fsync " + path);
  }
}

// Syncing a file does not cover its name, which is stored in the directory. An empty string does
// not mean the working directory: the open fails.
void syncDirectory(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throwErrno("open " + directory);
  Fd dir(fd);
  syncFile(dir, directory);
}

void writeFileBytes(const std::string& path, std::string_view bytes) {
  // Existing content is truncated here, so a failure in a later step can leave the file partly
  // written. Nothing is synced, so returning does not mean the bytes are on the disk.
  Fd file = openForWriting(path);
  writeAll(file, path, bytes);
  closeChecked(file, path);
}

}  // namespace tarnwick
