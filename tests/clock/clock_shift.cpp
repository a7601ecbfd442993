// A preload that shifts the wall clock of the process it is loaded into, as a clock correction
// (or a user setting the clock by hand) moves it: CLOCK_REALTIME and its coarse form, through
// clock_gettime, gettimeofday and time. The monotonic clocks stay as the kernel keeps them.
//
//   LD_PRELOAD=libclock_shift.so ORV_CLOCK_SHIFT_FILE=/path/offset program
//
// The file holds the offset in whole seconds (a decimal integer, negative for a clock set back);
// it is read again at most every 20 ms of elapsed time, so a test steps the clock by writing it
// (a temporary file renamed over the old one). No file, or no number in it, is an offset of 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr int64_t kRereadNanos = 20'000'000;

int64_t g_offset_seconds;   // atomic
int64_t g_next_read_nanos;  // atomic; monotonic nanoseconds

using ClockGettime = int (*)(clockid_t, struct timespec*);

// The C library's own clock_gettime (the fast one, without a system call), else the kernel's.
int RealClockGettime(clockid_t id, struct timespec* ts) {
  static ClockGettime next;  // atomic
  ClockGettime fn = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    fn = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (fn != nullptr) __atomic_store_n(&next, fn, __ATOMIC_RELEASE);
  }
  return fn != nullptr ? fn(id, ts) : static_cast<int>(syscall(SYS_clock_gettime, id, ts));
}

int64_t MonotonicNanos() {
  struct timespec ts;
  if (RealClockGettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

int64_t ReadOffset() {
  const char* path = std::getenv("ORV_CLOCK_SHIFT_FILE");
  if (path == nullptr) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  return std::strtoll(text, nullptr, 10);
}

int64_t OffsetSeconds() {
  const int64_t now = MonotonicNanos();
  if (now >= __atomic_load_n(&g_next_read_nanos, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&g_offset_seconds, ReadOffset(), __ATOMIC_RELEASE);
    __atomic_store_n(&g_next_read_nanos, now + kRereadNanos, __ATOMIC_RELEASE);
  }
  return __atomic_load_n(&g_offset_seconds, __ATOMIC_ACQUIRE);
}

bool IsWall(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int rc = RealClockGettime(id, ts);
  if (rc == 0 && IsWall(id)) ts->tv_sec += OffsetSeconds();
  return rc;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts;
  const int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc != 0) return rc;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<time_t>(-1);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}
