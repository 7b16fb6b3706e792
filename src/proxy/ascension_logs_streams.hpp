// The byte streams of the ascension-log tools: bzip2 (finished logs: one stream, the library's default
// settings) and gzip (the parsed log sent to the log site) as move-only owners of the libraries' streams;
// chunk sources over files and over a compressor; force_with_pauses, which brings a chunk source into
// memory with a pause after taking each chunk; and the few file operations the tools need.
//
// A stream object or chunk source is used by one thread at a time. Failures of the libraries throw
// CompressionError ("bzip2 <call>: <reason>", "zlib <call>: <reason>"; one conversion per library);
// file failures throw IoError "<operation> <path>: <reason>" (the errno conversion of
// http/http_lowlevel_socket.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util_types.hpp"
#include "http/http_lowlevel_socket.hpp"

namespace tarnwick {

class CompressionError : public TarnwickError {
 public:
  using TarnwickError::TarnwickError;
};

// What one step of a stream did: input bytes taken, output bytes written, and whether the stream is now
// complete (the end of a compressed stream written, or read).
struct StreamStep {
  size_t consumed = 0;
  size_t produced = 0;
  bool ended = false;
};

// Bytes per chunk read from a file, and at most per chunk of compressed output.
inline constexpr size_t kChunkSize = 32 * 1024;

// Compresses into out[0, capacity). Once `finish` is given (and from then on in every call), the end of
// the stream is written after the last input, over as many steps as the room needs, and `ended` becomes
// true. Requires: capacity > 0; after `ended`, no further step.
class Bz2Compressor {
 public:
  Bz2Compressor();  // block size 900k, the default work factor
  ~Bz2Compressor();
  Bz2Compressor(Bz2Compressor&&) noexcept;
  Bz2Compressor& operator=(Bz2Compressor&&) noexcept;
  StreamStep step(std::string_view input, char* out, size_t capacity, bool finish);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Decompresses into out[0, capacity); `ended` once the end of the stream has been read (input after it is
// not taken). Throws CompressionError for data that is not a bzip2 stream. Requires: capacity > 0.
class Bz2Decompressor {
 public:
  Bz2Decompressor();
  ~Bz2Decompressor();
  Bz2Decompressor(Bz2Decompressor&&) noexcept;
  Bz2Decompressor& operator=(Bz2Decompressor&&) noexcept;
  StreamStep step(std::string_view input, char* out, size_t capacity);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The gzip format with zlib's default level, window size, memory level and strategy; used like
// Bz2Compressor.
class GzipCompressor {
 public:
  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(GzipCompressor&&) noexcept;
  GzipCompressor& operator=(GzipCompressor&&) noexcept;
  StreamStep step(std::string_view input, char* out, size_t capacity, bool finish);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The bytes compressed as one gzip member.
std::string gzipCompress(std::string_view bytes);

// ----- Chunk sources -----------------------------------------------------------------------------------

// Produces the next chunk when called; none once the sequence is over. Chunks are never empty.
using ChunkSource = std::function<std::optional<std::string>()>;
using ByteSink = std::function<void(std::string_view)>;
// Called once after each chunk is taken.
using Pause = std::function<void()>;

inline constexpr std::chrono::microseconds kChunkPause{100'000};
// Sleeps kChunkPause: the pacing of the background compression.
void pauseBetweenChunks();

// Takes every chunk, pausing after each: n chunks cost n pauses, an empty sequence none.
std::string force_with_pauses(const ChunkSource& chunks, const Pause& pause = pauseBetweenChunks);

// The file's bytes in chunks of kChunkSize. Opens the file at once (IoError when it cannot); a read
// failure throws when its chunk is taken.
ChunkSource fileChunks(const std::string& path);
// One chunk: the bytes (none when they are empty).
ChunkSource bytesChunk(std::string bytes);
// The file's bytes as one bzip2 stream, in chunks of at most kChunkSize, read from the file as needed.
ChunkSource bz2CompressedChunks(const std::string& path);

// Decompresses the one bzip2 stream that the source holds, handing the bytes to the sink as they come.
// Throws CompressionError when the input is not one whole bzip2 stream: corrupt, cut short, or followed
// by more bytes.
void bz2Decompress(const ChunkSource& compressed, const ByteSink& sink);

// ----- Files -------------------------------------------------------------------------------------------

// Opens for reading, close-on-exec.
Fd openForReading(const std::string& path);
// Creates (mode 0666 less the umask) or truncates the file for writing; with `exclusive` it must not exist
// yet (IoError with code EEXIST otherwise).
Fd openForWriting(const std::string& path, bool exclusive = false);
// Reads up to n bytes; 0 at the end of the file.
size_t readSome(const Fd& file, const std::string& path, char* buffer, size_t n);
void writeAll(const Fd& file, const std::string& path, std::string_view bytes);
// Closes the file and reports a failed close (data that did not reach the file).
void closeChecked(Fd& file, const std::string& path);
// Waits until the file's data, or the directory's entries, are on the disk (fsync).
void syncFile(const Fd& file, const std::string& path);
void syncDirectory(const std::string& directory);
// Creates or replaces the file with exactly these bytes.
void writeFileBytes(const std::string& path, std::string_view bytes);

}  // namespace tarnwick
