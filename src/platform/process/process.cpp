#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/core/strings.h"
#include "platform/process/launcher.h"

extern char** environ;

namespace orv::process {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writing to a pipe whose reader is gone must give EPIPE, not end the server.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Whether the server's variable `name` is one that every program gets: where programs are,
// whose home, which language and zone. None of them holds a secret.
bool InBase(std::string_view name) {
  static constexpr std::string_view kBase[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ"};
  return std::find(std::begin(kBase), std::end(kBase), name) != std::end(kBase) || name.starts_with("LC_");
}

// The program's environment: the base and the names passed on from the server's own, TMPDIR at
// the private folder, then the caller's entries; a later entry wins for the same name.
std::vector<std::string> ProgramEnvironment(const Options& options) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  auto put = [&](std::string entry) {
    std::string name = entry.substr(0, entry.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index.emplace(std::move(name), out.size());
      out.push_back(std::move(entry));
    }
  };
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool passed = std::find(options.pass_env.begin(), options.pass_env.end(), name) != options.pass_env.end();
    if (InBase(name) || passed) put(std::string(entry));
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) put(std::string(name) + "=" + options.temp_dir);
  for (const auto& entry : options.env) put(entry);
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from `from` on except `keep`. Runs between fork and exec, so only
// system calls.
void CloseOtherDescriptors(int from, int keep, int max_fd) {
#ifdef SYS_close_range
  bool done = keep > from ? ::syscall(SYS_close_range, from, keep - 1, 0) == 0 : true;
  done = done && ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0;
  if (done) return;
#endif
  for (int fd = from; fd < max_fd; ++fd)
    if (fd != keep) ::close(fd);
}

// The parent of a process, read from /proc/<pid>/stat ("pid (name) state ppid ..."; the name
// may hold blanks and parentheses, so the fields after its last ")"); 0 when unknown.
pid_t ParentOf(const char* pid) {
  std::ifstream in(std::string("/proc/") + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld", &state, &ppid) != 2 || ppid <= 0) return 0;
  return static_cast<pid_t>(ppid);
}

// The parent of every process on the machine.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (const pid_t ppid = ParentOf(entry->d_name); ppid > 0) children.emplace(ppid, static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

// Kills every descendant of root, also those that left its process group (setsid, setpgid).
// Each one found is stopped first, and the tree read again until it holds no new process, so
// none can start another behind the walk; then all of them are killed.
void KillDescendants(pid_t root) {
  std::set<pid_t> stopped;
  for (bool grew = true; grew;) {
    grew = false;
    const auto children = ChildrenByParent();
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
      const pid_t parent = pending.back();
      pending.pop_back();
      for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
        pending.push_back(it->second);
        if (stopped.insert(it->second).second && ::kill(it->second, SIGSTOP) == 0) grew = true;
      }
    }
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

// "pipe:[inode]", as /proc shows a descriptor of the pipe fd belongs to; empty for -1.
std::string PipeLink(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return "";
  return "pipe:[" + std::to_string(st.st_ino) + "]";
}

// Whether the process has a descriptor open on one of the pipes. Only processes of our own
// user can be read, which are also the only ones we may signal.
bool HoldsPipe(const std::string& pid, const std::vector<std::string>& pipes) {
  DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str());
  if (!fds) return false;
  bool holds = false;
  char link[64];
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, link, sizeof link);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof link)) continue;
    if (std::find(pipes.begin(), pipes.end(), std::string_view(link, static_cast<size_t>(n))) != pipes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

// Whether the process holds one of the pipes open and is neither this one nor one of its own
// children: a program that another thread is starting holds a copy of all our descriptors
// between its fork and its exec, and the programs we started are ended by their own Process.
bool HoldsPipeForUs(const std::string& pid, const std::vector<std::string>& pipes) {
  return HoldsPipe(pid, pipes) && ParentOf(pid.c_str()) != ::getpid();
}

// Every process that HoldsPipeForUs.
std::vector<pid_t> PipeHolders(const std::vector<std::string>& pipes) {
  std::vector<pid_t> holders;
  DIR* proc = ::opendir("/proc");
  if (!proc) return holders;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (HoldsPipeForUs(entry->d_name, pipes)) holders.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return holders;
}

// A process named by a pidfd, which keeps naming it even when its pid is reused; the plain pid
// where the kernel has no pidfds.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessHandle() { CloseFd(fd_); }
  ProcessHandle(ProcessHandle&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
  ProcessHandle(const ProcessHandle&) = delete;

  bool Signal(int sig) const {
    if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
    return ::kill(pid_, sig) == 0;
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_;
  int fd_;
};

// Kills every process that still holds one of the program's pipes, with its descendants: a
// child that left the program's group and session keeps its output open after the program has
// ended, when no walk from the program reaches it any more. Each holder is stopped first and
// the scan repeated until it finds no new one, so none hands the pipe on behind the scan.
void KillPipeHolders(const std::vector<std::string>& pipes) {
  if (pipes.empty()) return;
  std::vector<ProcessHandle> stopped;
  std::set<pid_t> seen;
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : PipeHolders(pipes)) {
      if (!seen.insert(pid).second) continue;
      ProcessHandle holder(pid);
      // The handle was taken after the scan: the pid must still name a holder.
      if (!HoldsPipeForUs(std::to_string(pid), pipes) || !holder.Signal(SIGSTOP)) continue;
      stopped.push_back(std::move(holder));
      grew = true;
    }
  }
  for (const ProcessHandle& holder : stopped) {
    KillDescendants(holder.Pid());
    holder.Signal(SIGKILL);
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name, std::string_view search_path) {
  std::string quoted = "exec: \"" + std::string(name) + "\": executable file not found in $PATH";
  if (name.empty()) return Fail(quoted, ErrorCode::kNotFound);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return Fail("exec: \"" + path + "\": no such executable file", ErrorCode::kNotFound);
  }
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string dir(search_path.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(quoted, ErrorCode::kNotFound);
}

Result<std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "");
}

const std::vector<std::string>& ProxyVariables() {
  static const std::vector<std::string> names = {"http_proxy", "https_proxy", "no_proxy",  "all_proxy",
                                                 "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"};
  return names;
}

std::string ExitStatus::Text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  if (signal == SIGKILL) return "signal: killed";
  if (signal == SIGTERM) return "signal: terminated";
  const char* name = ::strsignal(signal);
  return std::string("signal: ") + (name ? name : std::to_string(signal));
}

namespace {

struct DefaultTemp {
  std::mutex mu;
  std::string set;   // the caller's choice
  std::string made;  // this process's own, removed at exit
  ~DefaultTemp() {
    std::error_code ec;
    if (!made.empty()) std::filesystem::remove_all(made, ec);
  }
};

DefaultTemp& TheDefaultTemp() {
  static DefaultTemp temp;
  return temp;
}

}  // namespace

void SetDefaultTempDir(std::string dir) {
  auto& temp = TheDefaultTemp();
  std::lock_guard lock(temp.mu);
  temp.set = std::move(dir);
}

Result<std::string> DefaultTempDir() {
  auto& temp = TheDefaultTemp();
  std::lock_guard lock(temp.mu);
  if (!temp.set.empty()) return temp.set;
  if (temp.made.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/orvane-programs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)  // mkdtemp makes it 0700
      return Fail("make a private folder for temporaries under " + pattern + ": " + str::ErrnoText(errno));
    temp.made = std::move(pattern);
  }
  return temp.made;
}

Result<std::unique_ptr<Process>> Process::Start(const Options& given) {
  IgnoreSigpipeOnce();
  Options defaulted;
  if (given.temp_dir.empty()) {
    auto temp = DefaultTempDir();
    if (!temp) return Fail("start " + given.program + ": " + temp.error().message, ErrorCode::kInvalid);
    defaulted = given;
    defaulted.temp_dir = std::move(*temp);
  }
  const Options& options = given.temp_dir.empty() ? defaulted : given;
  std::string path = options.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = *found;
  }
  std::vector<std::string> argv_strings{options.program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = ProgramEnvironment(options);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, status_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      (!options.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail("pipe: " + str::ErrnoText(e), ErrorCode::kIO);
  }
  struct rlimit limit {};
  int max_fd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                   : 65536;

  const rlimit address_space{options.max_address_space, options.max_address_space};
  // Forked on the launcher's thread, with the parent-death signal set (launcher.h).
  pid_t pid = ForkChild([&] {
    ::setpgid(0, 0);
    if (options.max_address_space > 0 && ::setrlimit(RLIMIT_AS, &address_space) != 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    // What the program's children leave behind when they end is handed to the program, not to
    // init, so it stays below the program where a kill finds it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(options.merge_stderr ? out[1] : err[1], 2);
    int report = status_pipe[1];
    if (options.dir_fd >= 0 && ::fchdir(options.dir_fd) != 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
    CloseOtherDescriptors(3, report, max_fd);
    if (options.dir_fd < 0 && !options.dir.empty() && ::chdir(options.dir.c_str()) != 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  });
  if (pid < 0) {
    int e = errno;
    close_all();
    return Fail("start " + path + ": " + str::ErrnoText(e), ErrorCode::kIO);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before any kill
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  CloseFd(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    ForgetGroup(pid);
    ::waitpid(pid, &st, 0);
    close_all();
    std::string what = options.dir.empty() ? path : path + " (dir " + options.dir + ")";
    return Fail("start " + what + ": " + str::ErrnoText(child_errno), ErrorCode::kIO);
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  for (int fd : {in[1], out[0], err[0]})
    if (std::string link = PipeLink(fd); !link.empty()) p->pipes_.push_back(std::move(link));
  p->stdin_fd_ = in[1];
  p->stdout_fd_ = out[0];
  p->stderr_fd_ = err[0];
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = !reaped_;
  }
  // What a program that ended on its own left running is not ours to end here.
  if (running) Kill();
  CloseStdin();
  Wait();
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

Result<> Process::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (stdin_fd_ < 0) return Fail("write stdin: file already closed", ErrorCode::kIO);
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write stdin: " + str::ErrnoText(errno), ErrorCode::kIO);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(write_mu_);
  CloseFd(stdin_fd_);
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return;
  // Until it is reaped, the program holds its pid and group id, so neither can name another
  // process or group. Stopped first, it starts nothing while its descendants are killed.
  if (!reaped_) {
    ::kill(pid_, SIGSTOP);
    KillDescendants(pid_);
    ::kill(-pid_, SIGKILL);
  }
  KillPipeHolders(pipes_);
}

ExitStatus Process::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_ || pid_ <= 0) return status_;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (reaped_) return status_;
  ::kill(-pid_, SIGKILL);  // what the program left running in its group
  ForgetGroup(pid_);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_ && WIFEXITED(st)) status_ = {WEXITSTATUS(st), 0};
  else if (r == pid_ && WIFSIGNALED(st)) status_ = {-1, WTERMSIG(st)};
  return status_;
}

ExitStatus Process::Wait(const ContextPtr& ctx) {
  uint64_t hook = ctx->OnDone([this] { Kill(); });
  ExitStatus status = Wait();
  ctx->RemoveOnDone(hook);
  return status;
}

Result<std::optional<std::string>> LineReader::Next() {
  size_t scan = start_;
  while (true) {
    size_t nl = buffer_.find('\n', scan);
    if (nl != std::string::npos) {
      if (nl - start_ > max_line_) return Fail("read: line too long", ErrorCode::kIO);
      size_t end = nl > start_ && buffer_[nl - 1] == '\r' ? nl - 1 : nl;
      std::string line = buffer_.substr(start_, end - start_);
      start_ = nl + 1;
      return line;
    }
    if (buffer_.size() - start_ > max_line_) return Fail("read: line too long", ErrorCode::kIO);
    if (eof_) {
      if (start_ >= buffer_.size()) return std::optional<std::string>();
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      return line;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scan = buffer_.size();
    char chunk[64 * 1024];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read: " + str::ErrnoText(errno), ErrorCode::kIO);
    }
    if (n == 0) eof_ = true;
    else buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<Output> Run(const ContextPtr& ctx, const Options& options, std::string_view input, size_t max_output) {
  auto started = Process::Start(options);
  if (!started) return Fail(started.error());
  Process& p = **started;
  uint64_t hook = ctx->OnDone([&p] { p.Kill(); });
  std::thread writer([&p, input] {
    if (!input.empty()) (void)p.Write(input);
    p.CloseStdin();
  });
  Output result;
  std::vector<pollfd> fds;
  if (p.StdoutFd() >= 0) fds.push_back({p.StdoutFd(), POLLIN, 0});
  if (p.StderrFd() >= 0) fds.push_back({p.StderrFd(), POLLIN, 0});
  char chunk[16 * 1024];
  // A killed group closes its pipes, so this ends at the latest when ctx does.
  while (!fds.empty() && !ctx->Done()) {
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      if (fds[i].fd == p.StdoutFd()) result.output.append(chunk, static_cast<size_t>(n));
      fds[i].revents = 0;
      ++i;
    }
    if (max_output > 0 && result.output.size() > max_output) {
      result.output.resize(max_output);
      result.output_limited = true;
      p.Kill();
      break;
    }
  }
  result.status = p.Wait();
  ctx->RemoveOnDone(hook);
  writer.join();
  return result;
}

}  // namespace orv::process
