// The command tool: one bash command in the session's workspace, with a time limit.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "config/paths.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/workspace/confined_files.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/process/process.h"

namespace orv::agent::zede::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDefaultTimeoutSeconds = 30;
constexpr int64_t kMaxTimeoutSeconds = 120;
constexpr size_t kOutputLimit = 12000;
// Of each stream only this much is kept; the rest is read and dropped, since the model sees
// no more than kOutputLimit bytes of both.
constexpr size_t kStreamKeep = 64 * 1024;

struct Collected {
  std::string out;
  std::string err;
  std::optional<process::ExitStatus> status;  // unset when the program never started
  bool timed_out = false;                      // the time limit ended the program
  std::string start_error;
};

// Whether the program has ended, without reaping it (Process::Wait does that).
bool HasEnded(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Reads both pipes until they close. Once the shell has ended it is reaped, which kills what
// it left running in its group; output that something outside the group still holds open is
// read for `drain` more and then given up, with the pipes closed.
void Collect(process::Process& p, const ContextPtr& run_ctx, std::chrono::milliseconds drain, Collected& c) {
  const uint64_t hook = run_ctx->OnDone([&p] { p.Kill(); });
  std::vector<pollfd> fds{{p.StdoutFd(), POLLIN, 0}, {p.StderrFd(), POLLIN, 0}};
  std::optional<Clock::time_point> ended_at;
  char chunk[16 * 1024];
  while (!fds.empty()) {
    if (!ended_at && HasEnded(p.Pid())) {
      c.timed_out = run_ctx->Err() == "context deadline exceeded";
      c.status = p.Wait();
      ended_at = Clock::now();
    }
    if (ended_at && Clock::now() - *ended_at > drain) break;
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      std::string& into = fds[i].fd == p.StdoutFd() ? c.out : c.err;
      if (into.size() < kStreamKeep) into.append(chunk, std::min(static_cast<size_t>(n), kStreamKeep - into.size()));
      fds[i].revents = 0;
      ++i;
    }
  }
  if (!ended_at) c.timed_out = run_ctx->Err() == "context deadline exceeded";
  c.status = p.Wait();
  run_ctx->RemoveOnDone(hook);
}

void TrimLineEnds(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

std::string WithNote(const std::string& err, const std::string& note) {
  return str::TrimView(err).empty() ? note : err + "\n" + note;
}

// Appends " -UseBasicParsing" after every match of re, except those keep_as_is accepts.
std::string AppendAfterMatches(std::string_view text, const RE2& re, bool (*keep_as_is)(std::string_view)) {
  std::string out;
  size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1) && !match.empty()) {
    const size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
    out.append(text.substr(pos, end - pos));
    if (!keep_as_is || !keep_as_is(std::string_view(match.data(), match.size()))) out += " -UseBasicParsing";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

bool IsCurlExe(std::string_view match) { return str::EqualFold(match, "curl.exe"); }

std::string NormalizeSegment(const std::string& segment) {
  static const RE2 invoke("(?i)\\bInvoke-WebRequest\\b", RE2::Quiet);
  static const RE2 iwr("(?i)\\biwr\\b", RE2::Quiet);
  static const RE2 curl("(?i)\\bcurl(\\.exe)?\\b", RE2::Quiet);
  if (str::ToLower(segment).find("-usebasicparsing") != std::string::npos) return segment;
  std::string s = AppendAfterMatches(segment, invoke, nullptr);
  s = AppendAfterMatches(s, iwr, nullptr);
  return AppendAfterMatches(s, curl, IsCurlExe);
}

}  // namespace

int64_t CommandTimeoutSeconds(int64_t requested) {
  if (requested <= 0) return kDefaultTimeoutSeconds;
  return std::min(requested, kMaxTimeoutSeconds);
}

std::string CommandOutput(int exit_code, std::string_view stdout_text, std::string_view stderr_text) {
  std::string text = "exit_code=" + std::to_string(exit_code) + "\n[stdout]\n" + std::string(stdout_text) +
                     "\n[stderr]\n" + std::string(stderr_text);
  if (text.size() <= kOutputLimit) return text;
  text.resize(kOutputLimit);
  return text + "\n...[输出已截断]";
}

std::string NormalizePowerShellCommand(std::string_view command) {
  std::string out;
  size_t i = 0;
  while (i < command.size()) {
    const size_t end = command.find_first_of(";|\r\n", i);
    if (end == i) {
      out += command[i++];
      continue;
    }
    const size_t stop = end == std::string_view::npos ? command.size() : end;
    out += NormalizeSegment(std::string(command.substr(i, stop - i)));
    i = stop;
  }
  return out;
}

ToolExecutionResult RunCommand(const ContextPtr& ctx, const ::orv::contract::ModuleContext& mc,
                               const model::Session& session, const std::string& command, std::string_view cwd,
                               int64_t timeout_seconds, const CommandOptions& options) {
  ToolExecutionResult result{.tool_name = "bash", .success = false};
  result.metadata = {{"action", "bash"}, {"command", command}};
  if (str::TrimView(command).empty()) {
    result.content = "缺少 command";
    return result;
  }
  auto folder = ResolveWorkspacePath(mc, session, cwd, confined::kCreateRoot);
  if (!folder) {
    result.content = folder.error().message;
    return result;
  }
  // The command starts in the folder held from the check, made there where missing: a link put
  // at its path since leads it nowhere else.
  auto held = workspace::MakeFoldersAt(*folder);
  const int64_t limit = CommandTimeoutSeconds(timeout_seconds);
  const ContextPtr run_ctx = Context::WithTimeout(ctx, std::chrono::seconds(limit));

  Collected c;
  auto temp = paths::PrivateTempDir();
  auto started = !held   ? Result<std::unique_ptr<process::Process>>(Fail(held.error()))
                 : !temp ? Result<std::unique_ptr<process::Process>>(Fail(temp.error()))
                         : process::Process::Start({.program = options.shell,
                                                    .args = {"--noprofile", "--norc", "-c", command},
                                                    .dir = folder->abs,
                                                    .dir_fd = held->fd(),
                                                    .pass_env = {"TERM"},
                                                    .temp_dir = *temp});
  if (started) {
    (*started)->CloseStdin();  // reads end at once, as from /dev/null
    Collect(**started, run_ctx, options.drain, c);
  } else {
    c.start_error = started.error().message;
  }
  TrimLineEnds(c.out);
  TrimLineEnds(c.err);

  if (c.status) result.metadata["exit_code"] = c.status->code;
  result.metadata["cwd"] = folder->abs;
  result.metadata["timeout_seconds"] = limit;
  if (c.timed_out) {
    result.metadata["error_kind"] = "timeout";
    result.content = CommandOutput(-1, c.out, WithNote(c.err, "命令超时（" + std::to_string(limit) + " 秒）"));
    return result;
  }
  if (!c.status) {
    result.content = CommandOutput(-1, c.out, WithNote(c.err, c.start_error));
    return result;
  }
  result.success = c.status->Success();
  result.content = CommandOutput(c.status->code, c.out, c.err);
  return result;
}

}  // namespace orv::agent::zede::tools
