#pragma once
// A disk that fills up in the middle of a write, without a file system of its own: while a
// FileSizeLimit lives, every write of this process that would take a file past `bytes` fails
// (EFBIG, SIGXFSZ ignored), as a full disk fails it with ENOSPC. Keep it above the size of
// everything else the process writes meanwhile (the test server's database and its journal).
#include <signal.h>
#include <sys/resource.h>

namespace orv::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit before_ {};
  sighandler_t handler_ = SIG_DFL;
};

}  // namespace orv::test
