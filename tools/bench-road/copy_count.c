// LD_PRELOAD shim of tools/bench-road.sh: counts the memcpy/memmove calls (also the fortified
// __memcpy_chk/__memmove_chk) that copy at least BENCH_COPY_MIN bytes, i.e. copies of a whole page body
// made by the program, libstdc++ or Lua (copies inside glibc itself and by the kernel are not seen).
// On SIGUSR2 the count so far is written, as decimal text, to the file BENCH_COPY_OUT.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef void* (*copy_fn)(void*, const void*, size_t);

static copy_fn real_memcpy;
static copy_fn real_memmove;
static size_t min_size = (size_t)-1;
static atomic_long copies;
static const char* out_path;

// Used only while the real functions are being looked up.
static void* slow_move(void* to, const void* from, size_t n) {
  unsigned char* d = to;
  const unsigned char* s = from;
  if (d < s)
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  else
    for (size_t i = n; i-- > 0;) d[i] = s[i];
  return to;
}

static void write_count(int sig) {
  (void)sig;
  char text[32];
  int at = sizeof text;
  long value = atomic_load(&copies);
  do {
    text[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text + at, sizeof text - (size_t)at);
  (void)ignored;
  close(fd);
}

__attribute__((constructor)) static void setup(void) {
  real_memcpy = (copy_fn)dlsym(RTLD_NEXT, "memcpy");
  real_memmove = (copy_fn)dlsym(RTLD_NEXT, "memmove");
  const char* min = getenv("BENCH_COPY_MIN");
  out_path = getenv("BENCH_COPY_OUT");
  if (min && out_path) {
    min_size = strtoul(min, NULL, 10);
    signal(SIGUSR2, write_count);
  }
}

static inline void count(size_t n) {
  if (n >= min_size) atomic_fetch_add_explicit(&copies, 1, memory_order_relaxed);
}

void* memcpy(void* to, const void* from, size_t n) {
  count(n);
  return real_memcpy ? real_memcpy(to, from, n) : slow_move(to, from, n);
}

void* memmove(void* to, const void* from, size_t n) {
  count(n);
  return real_memmove ? real_memmove(to, from, n) : slow_move(to, from, n);
}

void* __memcpy_chk(void* to, const void* from, size_t n, size_t room) {
  (void)room;
  return memcpy(to, from, n);
}

void* __memmove_chk(void* to, const void* from, size_t n, size_t room) {
  (void)room;
  return memmove(to, from, n);
}
