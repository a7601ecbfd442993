// orvane-server: the local API server without the desktop shell. Runs until SIGINT or SIGTERM.
// Its only arguments are --help and --version, answered before anything is made or opened.
#include <build_settings.h>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

#include "app/arguments.h"
#include "app/server.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/core/log.h"
#include "platform/core/memory.h"
#include "platform/http/server.h"

namespace {

constexpr std::string_view kWhat =
    "the OrvaneAI local API server. It serves the HTTP API and the web front end\non 127.0.0.1 and runs until "
    "SIGINT or SIGTERM.";

// What an exception that escaped says: a thread the system would not make, memory it would not
// give. Under a low address-space limit (ulimit -v) both come at the start.
std::string Described(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::system_error& e) {
    return fmt::format("{} (the system refused a thread or memory; is the address-space limit, ulimit -v, too low?)",
                       e.what());
  } catch (const std::bad_alloc&) {
    return "out of memory (is the address-space limit, ulimit -v, too low?)";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of no known kind";
  }
}

// An exception that escapes a thread ends the program saying what failed, not with a bare abort.
[[noreturn]] void EndOnEscapedException() {
  const std::exception_ptr escaped = std::current_exception();
  const std::string what = escaped ? Described(escaped) : "std::terminate without an exception";
  std::fprintf(stderr, "orvane-server: stopped: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

int Serve();

}  // namespace

int main(int argc, char** argv) {
  using namespace orv;
  if (auto answered = app::AnswerArguments("orvane-server", kWhat, argc, argv)) return *answered;
  std::set_terminate(EndOnEscapedException);
  try {
    return Serve();
  } catch (...) {
    EndOnEscapedException();
  }
}

namespace {

int Serve() {
  using namespace orv;
  mem::ShapeAllocatorForServer();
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

  const mem::FreedMemoryReturner returner(std::chrono::seconds(5), size_t{1} << 20,
                                         [db = (*server)->Database()] { db->ReleaseIdleMemory(); });
  int received = 0;
  sigwait(&signals, &received);
  auto deadline = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // A stop that had to cut connections is no clean one: the status says so, the log says whose.
  if (auto stopped = (*server)->Shutdown(deadline); !stopped) {
    log::Err("shutdown server: " + stopped.error().message);
    return 1;
  }
  return 0;
}

}  // namespace
