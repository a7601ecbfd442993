#pragma once
// Child processes: the one place where the server starts programs. A program starts from an
// argument list (never a shell line) in a process group of its own, so that killing it also
// ends whatever it started. The child inherits no descriptor besides its three pipes.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::process {

// The full path of an executable named `name`, searched in the folders of `search_path` (a
// PATH value; an empty element means the current folder). A name holding "/" is checked as it
// is. Fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(std::string_view name, std::string_view search_path);
// The same over the PATH of the environment.
Result<std::string> LookPath(std::string_view name);

// The names of a forward proxy's settings, for a program that uses the network as the server
// does.
const std::vector<std::string>& ProxyVariables();

// A program gets an environment of its own, never the server's whole one (which may hold a
// provider's key or a token meant for the server alone): the base that every program needs,
// taken from the server's (PATH, HOME, USER, LOGNAME, LANG, LANGUAGE, LC_*, TZ), the names its
// caller passes on by name, TMPDIR (and TMP, TEMP) at the server's private folder for
// temporaries, and what its caller sets.
struct Options {
  std::string program;             // a path, or a name looked up on the environment's PATH
  std::vector<std::string> args;   // arguments after the program name
  std::vector<std::string> env;    // "name=value" entries set over the base; a later one wins
  std::string dir;                 // working folder; empty: the server's own
  bool merge_stderr = false;       // standard error goes into the standard-output pipe
  // The program's address space (RLIMIT_AS, set in the child before it starts), in bytes; 0:
  // as the server's. A program that builds what its input asks for in memory fails past it
  // instead of taking the machine's memory.
  size_t max_address_space = 0;
  // The working folder as a descriptor held open (it wins over `dir`, which then only names it
  // in messages): the program starts in the folder that was checked, whatever stands at its
  // path by then.
  int dir_fd = -1;
  // Names of the server's own environment passed on as they are, beyond the base: "TERM" for a
  // shell, the display's for a desktop program, ProxyVariables() for one that uses the network.
  std::vector<std::string> pass_env;
  // The server's private folder for temporaries, which no other account and no user's folder
  // reaches: the program's TMPDIR. Empty: DefaultTempDir(), so nothing a program puts in its
  // temporaries lands in a folder that others share.
  std::string temp_dir;
};

// The folder for the temporaries of programs whose caller names none: the one set here (the
// server sets its private folder at its start), else one of this process's own, made 0700
// under the inherited TMPDIR on first use and removed when the process exits.
void SetDefaultTempDir(std::string dir);
Result<std::string> DefaultTempDir();

struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // the ending signal, 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string Text() const;
};

class Process {
 public:
  // Starts the program with pipes to its standard input, output and error.
  static Result<std::unique_ptr<Process>> Start(const Options& options);
  // Kills the group (when the program still runs) and reaps the program. What a program that
  // ended on its own left running stays.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }

  // Writes all of `data` to the program's standard input; fails once the input is closed or
  // the program stopped reading for good.
  Result<> Write(std::string_view data);
  void CloseStdin();
  // Descriptors of the read ends; -1 when merged (stderr) or already released.
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }

  // SIGKILL to the whole group and every descendant (also those that left the group), and to
  // every process that still holds one of the program's pipes, with its descendants. After the
  // program has ended, only the pipes' holders are left to kill: a child that called setsid
  // and keeps the output open.
  void Kill();
  // Waits for the program to end and reaps it; whatever is left of its group is killed then.
  // Safe to call again (the stored status is returned) and from another thread than Kill.
  ExitStatus Wait();
  // As Wait, but kills the group when ctx ends first.
  ExitStatus Wait(const ContextPtr& ctx);

 private:
  Process() = default;

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::vector<std::string> pipes_;  // "pipe:[inode]" of the three pipes, as /proc names them
  std::mutex write_mu_;
  std::mutex mu_;  // guards reaped_, status_ and the group kill
  bool reaped_ = false;
  ExitStatus status_;
};

// Reads lines from a descriptor: "\n" ends a line and a "\r" before it is dropped. The buffer
// grows up to `max_line` bytes; a longer line is an error.
class LineReader {
 public:
  LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}
  // The next line, nullopt at the end of the stream (a last line without "\n" is still given).
  Result<std::optional<std::string>> Next();

 private:
  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;
  bool eof_ = false;
};

struct Output {
  ExitStatus status;
  std::string output;  // standard output (with standard error when merged)
  bool output_limited = false;  // the group was killed because the output passed its limit
};

// Runs the program to its end and collects its output; the group is killed when ctx ends
// first (the status then tells the signal). The input goes in from a thread of its own, so a
// program that answers before it has read everything cannot stall on a full pipe. Fails only
// when the program cannot start. With max_output above 0, the output is kept up to that many
// bytes: once the program writes more, its group is killed (output_limited tells it).
Result<Output> Run(const ContextPtr& ctx, const Options& options, std::string_view input = {}, size_t max_output = 0);

}  // namespace orv::process
