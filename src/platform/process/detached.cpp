#include "platform/process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/strings.h"
#include "platform/process/process.h"

namespace orv::process {

namespace {

// Every descriptor from 3 on but keep; between fork and exec, so only system calls.
void CloseAllBut(int keep, int max_fd) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3, keep - 1, 0) == 0 && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
#endif
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

}  // namespace

Result<> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: no program", ErrorCode::kInvalid);
  auto path = LookPath(argv.front());
  if (!path) return Fail(path.error());
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  const std::string program = *path;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail("start " + argv.front() + ": " + str::ErrnoText(errno), ErrorCode::kIO);
  const int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail("start " + argv.front() + ": " + str::ErrnoText(err), ErrorCode::kIO);
  }
  if (middle == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    CloseAllBut(report[1], max_fd);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(program.c_str(), cargs.data());
    const int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes on exec; an error number on it means exec failed.
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Fail("start " + argv.front() + ": " + str::ErrnoText(err), ErrorCode::kIO);
  return Ok();
}

}  // namespace orv::process
