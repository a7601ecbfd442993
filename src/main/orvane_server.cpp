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

#include "app/server.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/core/log.h"
#include "platform/core/memory.h"
#include "platform/http/server.h"

namespace {

std::string Usage() {
  const std::string data = orv::paths::DataDir();
  return fmt::format(
      "orvane-server {0}: the OrvaneAI local API server. It serves the HTTP API and the web front end\n"
      "on 127.0.0.1 and runs until SIGINT or SIGTERM.\n"
      "\n"
      "Usage: orvane-server [--help | --version]\n"
      "\n"
      "Data folder    {1}\n"
      "               An installed copy keeps its data in $LOCALAPPDATA/{2}, else in $XDG_CONFIG_HOME/{2}\n"
      "               or ~/.config/{2}; any other copy in the executable's folder. The first start makes it.\n"
      "Settings file  {3}\n"
      "               INI, section [sys]; built-in defaults apply while it is missing.\n"
      "Port           {4} while there is no settings file; with one, its [sys] port (8005 when it sets none).\n",
      orv::build::kVersion, data, orv::build::kDataFolderName, orv::config::NewAppConfig().ResolvePath(""),
      orv::build::kDefaultPort);
}

// The exit status when there are arguments: they are answered and the server does not start.
// Any argument but these is refused with status 2.
std::optional<int> AnswerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg != "--version") {
      std::fprintf(stderr, "orvane-server: unknown argument \"%s\"\n\n%s", argv[i], Usage().c_str());
      return 2;
    }
  }
  if (help) std::fputs(Usage().c_str(), stdout);
  else std::printf("orvane-server %s\n", orv::build::kVersion);
  return 0;
}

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
  if (auto answered = AnswerArguments(argc, argv)) return *answered;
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

  const mem::FreedMemoryReturner returner(std::chrono::seconds(10), size_t{4} << 20,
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
