/*
 * Replaces a whole file by writing a temporary file and renaming it onto the target. The text and
 * its line end are written and the descriptor closed before the rename, so an incomplete temporary
 * file is not moved into place. If the rename fails, the failure is printed and the target is
 * overwritten directly. Descriptors are owned by a move-only object, which closes them on error
 * paths as well.
 */
#include "core/safe_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/console.hpp"

namespace tarnwick {

namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// An open file descriptor, closed when the object goes.
class FileFd {
 public:
  explicit FileFd(int fd) : fd_(fd) {}
  // Leaves -1 in the source, so only one object closes the descriptor.
  FileFd(FileFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileFd& operator=(FileFd&&) = delete;
  ~FileFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and gives close's errno (0 on success).
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// An interrupted call is repeated with the same bytes.
void writeAll(FileFd& file, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno(errno, "write " + path);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes text and one line end to an open file and closes it.
void writeTextAndClose(FileFd file, std::string_view text, const std::string& path) {
  writeAll(file, text, path);
  writeAll(file, "\n", path);
  // Closed explicitly because an error can surface only at close, and the destructor would drop
  // it.
  if (int error = file.close(); error != 0) throwErrno(error, "close " + path);
}

constexpr int kMaxTempAttempts = 100000;

// Creates the first free "temp-file<N>.tmp" in the directory, N counting up from the process id.
std::pair<FileFd, std::string> createTempFile(const std::string& directory) {
  // Starting at the process id makes it likely that different processes try different names first.
  long long n = ::getpid();
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt, ++n) {
    std::string path =
        (std::filesystem::path(directory) / ("temp-file" + std::to_string(n) + ".tmp")).string();
    // O_EXCL makes checking and creating one step: when two threads try the same name, one gets
    // EEXIST and goes on to the next number.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {FileFd(fd), std::move(path)};
    // Any other error, such as a missing directory, would recur for the next name too, so it ends
    // the search.
    if (errno != EEXIST) throwErrno(errno, "create temporary file " + path);
  }
  throwErrno(EEXIST, "create temporary file in " + directory);
}

// The result of unlink is ignored so that the caller's original exception is the one passed on.
void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

void writeDirectly(const std::string& targetPath, std::string_view text) {
  int fd = ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno(errno, "open " + targetPath);
  writeTextAndClose(FileFd(fd), text, targetPath);
}

}  // namespace

void write_file_safely(const std::string& targetPath, const std::string& tempDirectory,
                       std::string_view text) {
  auto [file, tempPath] = createTempFile(tempDirectory);
  try {
    writeTextAndClose(std::move(file), text, tempPath);
  } catch (...) {
    removeQuietly(tempPath);
    throw;
  }
  if (::rename(tempPath.c_str(), targetPath.c_str()) == 0) return;
  // Saved at once, since later calls may change errno.
  int renameError = errno;
  std::system_error failure(renameError, std::generic_category(), "rename " + tempPath + " to " + targetPath);
  consoleLine(std::string("windows file write error: ") + failure.what());
  consoleLine("  perfoming an unsafe non-atomic write instead");
  try {
    writeDirectly(targetPath, text);
  } catch (...) {
    removeQuietly(tempPath);
    throw;
  }
  // The failed rename left the temporary file in place. If removing it fails, this throws although
  // the target has already been written.
  if (::unlink(tempPath.c_str()) != 0) throwErrno(errno, "remove " + tempPath);
}

}  // namespace tarnwick
