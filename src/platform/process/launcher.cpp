#include "platform/process/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::process {

namespace {

// How many groups the keeper holds at once; a server with more children running than this
// leaves the newest to their parent-death signal alone.
constexpr size_t kMaxKeptGroups = 16384;

// In the child, between fork and exec: the parent-death signal, and the end at once when the
// parent died before it was set.
void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
}

// The keeper's life: records of the server in (a group's pid to hold, its negative to let go),
// and once the server is gone (the end of the pipe) every group still held killed. Runs in a
// fork of a threaded process, so only system calls, in the table allocated before the fork.
[[noreturn]] void KeepGroups(int in, pid_t* groups, size_t capacity) {
  // Out of the server's group and deaf to its terminal: a Ctrl-C meant for the server does not
  // end the keeper before the server has ended its children.
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "child-keeper");
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Nothing of the server's held open: no listening socket, no database file, no pipe whose
  // reader waits for its end.
  const int kept = ::fcntl(in, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  if (kept > 3) ::syscall(SYS_close_range, 3, kept - 1, 0);
  ::syscall(SYS_close_range, kept + 1, ~0U, 0);

  size_t count = 0;
  for (;;) {
    int32_t record = 0;
    const ssize_t n = ::read(kept, &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record > 0 && count < capacity) {
      groups[count++] = record;
    } else if (record < 0) {
      for (size_t i = 0; i < count; ++i) {
        if (groups[i] != -record) continue;
        groups[i] = groups[--count];
        break;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

class Launcher {
 public:
  Launcher() : owner_(::getpid()), groups_(kMaxKeptGroups) {
    std::thread([this] { Loop(); }).detach();
  }

  // Whether this is the process that made the launcher (a fork that did not exec has the
  // launcher's memory but not its thread).
  bool Owns() const { return owner_ == ::getpid(); }

  pid_t Fork(const std::function<void()>& child) {
    Job job{&child};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&job] { return job.done; });
    errno = job.error;
    return job.pid;
  }

  void Tell(int32_t record) const {
    const int out = keeper_.load();
    if (out < 0 || !Owns()) return;
    while (::write(out, &record, sizeof record) < 0 && errno == EINTR) {
    }
  }

 private:
  struct Job {
    const std::function<void()>* child;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void Loop() {
    // The server's signals are handled on its other threads, never on this one.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    StartKeeper();
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
        DieWithParent(parent);
        (*job->child)();
        ::_exit(127);
      }
      const int error = errno;
      if (pid > 0) Tell(pid);
      {
        std::lock_guard lock(mu_);
        job->pid = pid;
        job->error = error;
        job->done = true;
      }
      done_.notify_all();
    }
  }

  // Without a keeper the children still die with the server; what they started in their
  // groups then may not.
  void StartKeeper() {
    int link[2];
    if (::pipe2(link, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) KeepGroups(link[0], groups_.data(), groups_.size());
    ::close(link[0]);
    if (pid < 0) {
      ::close(link[1]);
      return;
    }
    keeper_ = link[1];
  }

  const pid_t owner_;
  std::vector<pid_t> groups_;  // the keeper's table, allocated before its fork
  std::atomic<int> keeper_{-1};
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Job*> jobs_;
};

Launcher& TheLauncher() {
  // Never destroyed: its thread lasts as long as the process.
  static Launcher& launcher = *new Launcher();
  return launcher;
}

}  // namespace

pid_t ForkChild(const std::function<void()>& child) {
  Launcher& launcher = TheLauncher();
  if (launcher.Owns()) return launcher.Fork(child);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    DieWithParent(parent);
    child();
    ::_exit(127);
  }
  return pid;
}

void ForgetGroup(pid_t child) {
  if (child > 0) TheLauncher().Tell(-child);
}

}  // namespace orv::process
