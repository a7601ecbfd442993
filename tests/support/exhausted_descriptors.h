#pragma once
// The process's descriptors used up, as a busy server under a low open-file limit finds them:
// the soft limit lowered to the highest descriptor open now and every free number below it
// taken, so that the next open, socket or accept of any thread fails with EMFILE. All is put
// back when it ends. What a test needs during the shortage (its clients' sockets) it opens
// before.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace orv::test {

class ExhaustedDescriptors {
 public:
  // left: how many descriptors stay free, so that a request runs out part of the way.
  explicit ExhaustedDescriptors(size_t left = 0) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers_.push_back(fd);
    fillers_.push_back(spare);
    for (; left > 0 && !fillers_.empty(); --left) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~ExhaustedDescriptors() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ExhaustedDescriptors(const ExhaustedDescriptors&) = delete;
  ExhaustedDescriptors& operator=(const ExhaustedDescriptors&) = delete;

 private:
  static int HighestOpen() {
    DIR* dir = ::opendir("/proc/self/fd");
    int highest = 2;
    while (dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (fd > highest && fd != ::dirfd(dir)) highest = fd;
    }
    ::closedir(dir);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace orv::test
