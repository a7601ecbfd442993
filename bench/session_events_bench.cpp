// What open session-event streams cost the server: resident memory and threads per open
// GET /api/agent/session-events stream, with N streams held open (N the first argument,
// 1,000 by default) while one user streams an answer of a (scripted) runtime. The clients live
// in a child process, so every byte measured is the server's. Each figure is printed beside
// the baseline measured in the same run, with one stream open, before the others.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "app/server.h"
#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/identity/user.h"
#include "fakes/scripted_runtime.h"
#include "modules/agent/model/session.h"
#include "modules/agent/kit/registry.h"
#include "platform/db/mapper.h"
#include "platform/http/http_fixture.h"
#include "platform/http/server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr long kGoalBytesPerStream = 64 << 10;
constexpr size_t kAnswerChars = 2'000;

// One open event stream that has seen its ": connected".
bool OpenEventStream(uint16_t port, const std::string& token, std::vector<int>& fds) {
  const std::string request = "GET /api/agent/session-events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  return orv::bench::OpenAndReadUntil(port, request, ": connected\n\n", fds);
}

// The child: reads the port and the token, then target counts; opens streams up to each
// count and answers with one byte.
[[noreturn]] void ClientProcess(int commands, int replies) {
  int port = 0, token_size = 0;
  if (::read(commands, &port, sizeof port) != sizeof port || ::read(commands, &token_size, sizeof token_size) != sizeof token_size)
    _exit(1);
  std::string token(size_t(token_size), '\0');
  if (::read(commands, token.data(), token.size()) != token_size) _exit(1);
  std::vector<int> fds;
  int target = 0;
  while (::read(commands, &target, sizeof target) == sizeof target && target > 0) {
    char ok = 1;
    while (int(fds.size()) < target && ok) ok = OpenEventStream(static_cast<uint16_t>(port), token, fds) ? 1 : 0;
    if (::write(replies, &ok, 1) != 1) break;
  }
  _exit(0);
}

struct Server : orv::bench::BenchApp {
  std::shared_ptr<orv::test::ScriptedRuntime> runtime = std::make_shared<orv::test::ScriptedRuntime>("scripted");
  int64_t user_id = 0;
  std::string token;
  std::string session_id = "bench-session";

  bool Start() {
    if (!BenchApp::Start()) return false;
    server->Context().Service<orv::agent::kit::RuntimeRegistry>().SetBuiltinFactory([fake = runtime] { return fake; });
    auto& db = *server->Database();
    orv::identity::User user;
    user.username = "streamer";
    user.password_hash = *orv::auth::HashPassword("secret123");
    if (!orv::db::Insert(db, orv::identity::UserModel(), user)) return false;
    user_id = user.id;
    auto made = orv::auth::CreateToken(server->Settings().Sys.SecretKey, static_cast<uint64_t>(user.id), user.username,
                                       std::chrono::hours(1));
    if (!made) return false;
    token = *made;
    orv::agent::model::Session s;
    s.session_id = session_id;
    s.user_id = user.id;
    s.runtime = "scripted";
    s.name = "bench";
    s.max_turns = 2000;
    s.config_json = "{}";
    s.runtime_state = "{}";
    return bool(orv::db::Insert(db, orv::agent::model::SessionModel(), s));
  }

  // One streamed answer; the number of SSE frames that came back.
  int StreamAnswer() {
    orv::test::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/agent/sessions/" + session_id + "/messages/stream";
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = "{\"content\":\"" + std::string(kAnswerChars, 'x') + "\"}";
    auto r = orv::test::Fetch(req);
    int frames = 0;
    for (size_t at = r.body.find("data: "); at != std::string::npos; at = r.body.find("data: ", at + 1)) ++frames;
    return r.status == 200 ? frames : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1'000;
  if (count < 1) {
    std::fprintf(stderr, "usage: %s [open streams, default 1000]\n", argv[0]);
    return 1;
  }
  if (auto raised = orv::http::RaiseOpenFileLimit(); !raised) std::fprintf(stderr, "%s\n", raised.error().message.c_str());
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  pid_t child = ::fork();  // before any thread of ours exists
  if (child == 0) ClientProcess(to_child[0], from_child[1]);

  Server server;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  int token_size = int(server.token.size());
  if (::write(to_child[1], &server.port, sizeof server.port) != sizeof server.port ||
      ::write(to_child[1], &token_size, sizeof token_size) != sizeof token_size ||
      ::write(to_child[1], server.token.data(), server.token.size()) != ssize_t(server.token.size()))
    return 1;
  auto hold = [&](int n) {
    char ok = 0;
    return ::write(to_child[1], &n, sizeof n) == sizeof n && ::read(from_child[0], &ok, 1) == 1 && ok;
  };

  // The baseline: one stream open and one answer streamed, so that every path has run once.
  const int expected_frames = int(kAnswerChars) + 3;
  if (!hold(1) || server.StreamAnswer() != expected_frames) return 1;
  std::this_thread::sleep_for(300ms);
  const int base_threads = orv::bench::ThreadCount();
  const long base_rss = orv::bench::ResidentBytes();
  std::printf("baseline (1 stream open): %d threads, %.1f MiB resident\n", base_threads, base_rss / 1048576.0);

  if (!hold(count + 1)) {
    std::fprintf(stderr, "could not hold %d streams\n", count);
    return 1;
  }
  const int frames = server.StreamAnswer();
  std::this_thread::sleep_for(300ms);
  const int threads = orv::bench::ThreadCount();
  const long rss = orv::bench::ResidentBytes();
  const long per_stream = (rss - base_rss) / count;
  std::printf("%12s %8s %10s %14s %12s %10s\n", "streams", "threads", "threads/x", "rss delta KiB", "bytes/stream",
              "rss/x");
  std::printf("%12d %8d %9.2fx %14.0f %12ld %9.3fx\n", count, threads, double(threads) / base_threads,
              (rss - base_rss) / 1024.0, per_stream, double(rss) / base_rss);
  std::printf("answer streamed beside them: %d of %d frames\n", frames, expected_frames);
  const bool met = per_stream < kGoalBytesPerStream && frames == expected_frames;
  std::printf("goal (under %ld bytes per open stream): %s\n", kGoalBytesPerStream, met ? "met" : "MISSED");

  int stop = 0;
  [[maybe_unused]] auto n = ::write(to_child[1], &stop, sizeof stop);
  ::waitpid(child, nullptr, 0);  // its sockets close with it
  (void)server.server->Shutdown(orv::Context::WithTimeout(orv::Context::Background(), 10s));
  return met ? 0 : 2;
}
