// Fuzzes the game-server answer reader as the connection channel's reader uses it: answers read one after
// another from one connection (readAnswerHead, then switchResponse) until one fails or the input ends.
// Arbitrary bytes must give answers or failure values, never a crash, an exception or a hang, and every
// answer must keep the framing rules: no body where the status or the method allows none, no more bytes
// than were read, the body written at most once and a 417 answer retried at most once.
//
// The first input byte picks the request: bits 0-1 the method (GET, POST, HEAD, GET), bit 2 whether a
// 417 may be retried, bit 3 whether the body counts as sent. The rest is what the server sends.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNWICK_FUZZ=ON
//   cmake --build build-fuzz --target game_answer_fuzz
//   build-fuzz/fuzz/game_answer_fuzz -max_len=4096 fuzz/corpus/game_answer_fuzz
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_lowlevel_client.hpp"
#include "http/http_lowlevel_socket.hpp"
#include "memory_conn.hpp"

using namespace tarnwick;

namespace {

constexpr int kMaxAnswers = 16;

HttpRequest requestOf(uint8_t flags) {
  HttpRequest request;
  request.method.kind = (flags & 3) == 1   ? MethodKind::POST
                        : (flags & 3) == 2 ? MethodKind::HEAD
                                           : MethodKind::GET;
  if (request.method.kind == MethodKind::POST) request.body = "a=1";
  return request;
}

bool hasNoBody(const HttpResponse& answer, const HttpRequest& request) {
  int n = answer.code[0] * 100 + answer.code[1] * 10 + answer.code[2];
  return n == 101 || n == 204 || n == 205 || n == 304 || request.method.kind == MethodKind::HEAD;
}

void checkAnswer(const HttpResponse& answer, const HttpRequest& request, size_t bytesRead) {
  for (int d : answer.code) {
    if (d < 0 || d > 9) std::abort();
  }
  int first = answer.code[0];
  bool switching = first == 1 && answer.code[1] == 0 && answer.code[2] == 1;
  if (!switching && (first < 2 || first > 5)) std::abort();  // 1xx is interim, 6xx and up refused
  if (hasNoBody(answer, request) && !answer.body.empty()) std::abort();
  if (answer.body.size() > bytesRead) std::abort();
  for (const auto& [name, value] : answer.headers) {
    if (name.empty() || name.find_first_of(":\n") != std::string::npos) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
  }
}

void checkFailure(const ReadFailure& failure) {
  if (failure.kind != ReadFailure::Kind::Parse) return;
  std::string_view text = failure.text;
  for (std::string_view label :
       {"readAnswerHead ", "parseHeaders ", "switchResponse ", "Invalid response: "}) {
    if (text.starts_with(label)) return;
  }
  std::abort();
}

// What one answer read wrote: the body at most once after an interim answer (unless it was sent), and
// at most one retried request, which carries the body.
void checkWrites(const std::vector<std::string>& writes, size_t from, const HttpRequest& request,
                 bool allowRetry, bool bodySent) {
  std::string head = requestHeadText(request);
  bool bodyOwed = !bodySent;
  int retries = 0;
  for (size_t i = from; i < writes.size(); ++i) {
    if (writes[i] == head) {
      if (++retries > (allowRetry ? 1 : 0) || i + 1 >= writes.size() || writes[i + 1] != request.body)
        std::abort();
      ++i;  // the retried request's body
      bodyOwed = false;
    } else if (writes[i] == request.body && bodyOwed) {
      bodyOwed = false;
    } else {
      std::abort();
    }
  }
}

}  // namespace

// The unframed answers print their warning line; keep the console of a long run quiet.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (null) ::dup2(null.get(), STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  HttpRequest request = requestOf(flags);
  bool allowRetry = (flags & 4) != 0;
  bool bodySent = (flags & 8) != 0;
  fuzz::MemoryConn conn(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  for (int i = 0; i < kMaxAnswers; ++i) {
    size_t before = conn.consumed();
    size_t writesBefore = conn.writes().size();
    Result<HttpResponse> answer = switchResponse(conn, allowRetry, bodySent, readAnswerHead(conn), request);
    checkWrites(conn.writes(), writesBefore, request, allowRetry, bodySent);
    if (!answer) {
      checkFailure(answer.failure());
      if (show(answer.failure()).empty()) std::abort();
      break;
    }
    checkAnswer(answer.value(), request, conn.consumed() - before);
    if (conn.consumed() == before) std::abort();  // an answer is at least its status line
  }
  return 0;
}
