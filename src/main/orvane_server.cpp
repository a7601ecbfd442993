// orvane-server: the local API server without the desktop shell. Runs until SIGINT or SIGTERM.
#include <csignal>

#include "app/server.h"
#include "platform/core/log.h"
#include "platform/core/memory.h"
#include "platform/http/server.h"

int main() {
  using namespace orv;
  mem::KeepFreedMemoryForReuse();
  if (auto raised = http::RaiseOpenFileLimit(); !raised) log::Err(raised.error().message);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto server = app::NewServer("127.0.0.1", app::ManagedServerPort(), true);
  if (!server) {
    log::Err("create server: " + server.error().message);
    return 1;
  }
  if (auto started = (*server)->Start(); !started) {
    log::Err("start server: " + started.error().message);
    return 1;
  }

  int received = 0;
  sigwait(&signals, &received);
  auto deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (auto stopped = (*server)->Shutdown(deadline); !stopped)
    log::Err("shutdown server: " + stopped.error().message);
  return 0;
}
