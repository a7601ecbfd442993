#include "modules/agent/md2word/tools.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/core/context.h"

namespace orv::agent::md2word {

std::optional<std::string> PandocPath(const OfficeTools& tools) {
  auto found = process::LookPath(tools.pandoc);
  if (!found) return std::nullopt;
  return *found;
}

Result<ConverterRun> RunConverter(const OfficeTools& tools, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view input, bool merge_stderr) {
  process::Options options;
  options.program = program;
  options.args = args;
  options.merge_stderr = merge_stderr;
  auto started = process::Process::Start(options);
  if (!started) return Fail(started.error());
  process::Process& p = **started;

  auto ctx = Context::WithTimeout(Context::Background(), tools.timeout);
  const uint64_t hook = ctx->OnDone([&p] { p.Kill(); });
  // The input goes in from a thread of its own, so a program that answers before it has read
  // everything cannot stall on a full pipe.
  std::thread writer([&p, input] {
    if (!input.empty()) (void)p.Write(input);
    p.CloseStdin();
  });

  ConverterRun run;
  std::vector<pollfd> fds;
  if (p.StdoutFd() >= 0) fds.push_back({p.StdoutFd(), POLLIN, 0});
  if (p.StderrFd() >= 0) fds.push_back({p.StderrFd(), POLLIN, 0});
  char chunk[16 * 1024];
  // A killed group closes its pipes, so this ends at the latest with the time limit.
  while (!fds.empty()) {
    if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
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
      if (fds[i].fd == p.StdoutFd()) run.output.append(chunk, static_cast<size_t>(n));
      fds[i].revents = 0;
      ++i;
    }
  }
  run.status = p.Wait(ctx);
  ctx->RemoveOnDone(hook);
  run.timed_out = ctx->Done() && run.status.signal != 0;
  writer.join();
  return run;
}

}  // namespace orv::agent::md2word
