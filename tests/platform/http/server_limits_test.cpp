// What a hostile or clumsy client meets: field and body limits, framing that could smuggle a
// request, the connection cap, and idle connections that must cost no thread.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http_fixture.h"
#include "support/exhausted_descriptors.h"
#include "platform/http/loop_threads.h"
#include "platform/http/server.h"

namespace orv::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

// Sends raw, expects one answer with the status and the connection closed after it.
void ExpectRefusal(uint16_t port, const std::string& raw, int status, const std::string& label) {
  RawClient client(port);
  ASSERT_TRUE(client.Send(raw)) << label;
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp) << label;
  EXPECT_EQ(resp->status, status) << label;
  EXPECT_EQ(resp->Header("connection"), "close") << label;
  EXPECT_TRUE(client.ReadsEOF()) << label;
}

// Whether a new connection gets a 200 for path within a few tries: a place under the cap frees
// up only once the server has seen a client's close.
bool FreshConnectionServed(uint16_t port, const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    RawClient fresh(port);
    if (fresh.Send(test::Get(path)))
      if (auto r = fresh.ReadResponse(); r && r->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ServerLimits, OversizedFieldsAnswer431AndTheServerKeepsServing) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const std::string big(65'534, 'a');
  struct Case {
    std::string label, raw;
  } cases[] = {
      {"header value", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n"},
      {"header name", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": v\r\n\r\n"},
      {"chunked trailer", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " +
                              big + "\r\n\r\n"},
      {"preflight header", "OPTIONS /api/x HTTP/1.1\r\nHost: t\r\nOrigin: http://localhost\r\n"
                           "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: " +
                               std::string(70'000, 'h') + "\r\n\r\n"},
      {"cookie", "GET / HTTP/1.1\r\nHost: t\r\nCookie: session=" + std::string(200'000, 'c') + "\r\n\r\n"},
      {"whole header", "GET / HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string many;
         for (int i = 0; i < 40; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(30'000, 'f') + "\r\n";
         return many;
       }() + "\r\n"},
  };
  for (const auto& c : cases) {
    ExpectRefusal(server.Port(), c.raw, 431, c.label);
    RawClient after(server.Port());
    ASSERT_TRUE(after.Send(test::Get("/")));
    auto resp = after.ReadResponse();
    ASSERT_TRUE(resp) << "server gone after " << c.label;
    EXPECT_EQ(resp->body, "ok");
  }
}

// A GET of target whose request line and field lines ("Name: value\r\n") count `bytes` in all,
// in `fields` fields (Host one of them), the last field padded to the size.
std::string HeadOf(size_t bytes, int fields, const std::string& target = "/") {
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
  for (int i = 1; i < fields; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "X-F%04d", i);
    head += std::string(name) + ": v\r\n";
  }
  if (bytes < head.size()) throw std::invalid_argument("a header smaller than its fields");
  head.insert(head.size() - 2, bytes - head.size(), 'v');
  return head + "\r\n";
}

// The header is limited as a whole, not line by line: many fields of a legal size, or a long
// query, are refused like one oversized field. Each limit is served up to its edge.
TEST(ServerLimits, TheHeaderAsAWholeAndTheTargetHaveLimits) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  constexpr size_t kHeader = 64 << 10;
  constexpr size_t kTarget = 16 << 10;
  auto query_target = [](size_t size) { return "/q?" + std::string(size - 3, 'q'); };
  struct Case {
    std::string label, raw;
    int status;
  } cases[] = {
      {"a header of the limit", HeadOf(kHeader, 3), 200},
      {"a header one byte over", HeadOf(kHeader + 1, 3), 431},
      {"a header of 40 fields over the limit", HeadOf(kHeader + 1, 40), 431},
      {"100 fields", HeadOf(4000, 100), 200},
      {"101 fields", HeadOf(4000, 101), 431},
      {"2,000 small fields", HeadOf(60'000, 2000), 431},
      {"a target of the limit", HeadOf(kTarget + 100, 2, query_target(kTarget)), 200},
      {"a target one byte over", HeadOf(kTarget + 100, 2, query_target(kTarget + 1)), 414},
      {"a 200 KB query", HeadOf(200'100, 2, query_target(200'000)), 414},
      {"a target over the header's limit, its line unfinished", "GET " + query_target(100'000), 414},
  };
  for (const auto& c : cases) {
    if (c.status == 200) {
      RawClient client(server.Port());
      ASSERT_TRUE(client.Send(c.raw)) << c.label;
      auto resp = client.ReadResponse();
      ASSERT_TRUE(resp) << c.label;
      EXPECT_EQ(resp->status, 200) << c.label;
      EXPECT_EQ(resp->body, "ok") << c.label;
    } else {
      ExpectRefusal(server.Port(), c.raw, c.status, c.label);
    }
  }
}

TEST(ServerLimits, AmbiguousFramingAnswers400AndNoHiddenRequestRuns) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.path);
    w.Write("ok");
  });
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: t\r\n\r\n";
  auto post = [&](const std::string& fields) { return "POST /front HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" + hidden; };
  struct Case {
    std::string label, raw;
  } cases[] = {
      {"xchunked", post("Transfer-Encoding: xchunked\r\n")},
      {"chunked, identity", post("Transfer-Encoding: chunked, identity\r\n")},
      {"identity", post("Transfer-Encoding: identity\r\n")},
      {"chunked then identity", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n")},
      {"length and chunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n")},
      {"two hosts", "GET /front HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const auto& c : cases) ExpectRefusal(server.Port(), c.raw, 400, c.label);

  // Chunked as the last coding frames the body; the request after it is a request of its own.
  RawClient fine(server.Port());
  ASSERT_TRUE(fine.Send("POST /front HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + hidden));
  ASSERT_TRUE(fine.ReadResponse());
  ASSERT_TRUE(fine.ReadResponse());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/front", "/hidden"}));
}

TEST(ServerLimits, BodiesOverTheirLimitAnswer413BeforeBeingRead) {
  ServerOptions options;
  options.max_json_body_bytes = 1000;
  options.max_body_bytes = 5000;
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, options);
  auto request = [](std::string_view type, size_t size, bool chunked) {
    std::string raw = "POST / HTTP/1.1\r\nHost: t\r\n";
    if (!type.empty()) raw += "Content-Type: " + std::string(type) + "\r\n";
    if (!chunked) return raw + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    raw += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t sent = 0; sent < size; sent += 100) raw += "64\r\n" + std::string(100, 'b') + "\r\n";
    return raw + "0\r\n\r\n";
  };
  const std::string form = "multipart/form-data; boundary=x";
  struct Case {
    std::string type;
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"application/json", 1000, false, 200}, {"application/json", 1001, false, 413},
      {"", 1001, false, 413},                 {"text/plain", 1100, true, 413},
      {form, 5000, false, 200},               {form, 5001, false, 413},
      {form, 4000, true, 200},                {form, 5100, true, 413},
  };
  for (const auto& c : cases) {
    std::string label = c.type + " " + std::to_string(c.size) + (c.chunked ? " chunked" : "");
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(request(c.type, c.size, c.chunked))) << label;
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << label;
    EXPECT_EQ(resp->status, c.status) << label;
    if (c.status == 200) {
      EXPECT_EQ(resp->body, std::to_string(c.size)) << label;
    }
  }
}

// A client that sends the whole of a large refused body before it reads (as many do) still hears
// the refusal: the connection is not closed on the bytes still coming.
TEST(ServerLimits, AClientThatSendsAllOfABodyOverTheLimitHears413) {
  ServerOptions options;
  options.max_json_body_bytes = 16 << 20;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("read it all"); }, options);
  const size_t size = 17 << 20;
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
}

TEST(ServerLimits, FiftyMegabyteJsonBodyIsRefusedBeforeItIsSent) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("read it all"); });
  RawClient client(server.Port());
  // Only the header: the answer has to come without the server waiting for (or holding) a byte.
  ASSERT_TRUE(client.Send("POST /api/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                          "Content-Length: 52428800\r\n\r\n{\"a\":"));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(resp->body, "413 Request Entity Too Large");
}

TEST(ServerLimits, AChunkLargerThanTheBodyLimitAnswers413OnItsSizeLine) {
  ServerOptions options;
  options.max_json_body_bytes = 1000;
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, options);
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string label, chunks;
  } cases[] = {
      {"largest size", "7fffffffffffffff\r\n"},
      {"one over the limit", "3e9\r\n"},
      {"over the limit with what came before", "3e8\r\n" + std::string(1000, 'b') + "\r\n1\r\n"},
  };
  // Only the size lines: the answer must come without the server waiting for the chunk's bytes.
  for (const auto& c : cases) ExpectRefusal(server.Port(), head + c.chunks, 413, c.label);
  RawClient fits(server.Port());
  ASSERT_TRUE(fits.Send(head + "3e8\r\n" + std::string(1000, 'b') + "\r\n0\r\n\r\n"));
  auto resp = fits.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "1000");
}

TEST(ServerLimits, ABodyMustKeepComingAndAnIdleKeptAliveConnectionCloses) {
  ServerOptions options;
  options.body_timeout = 300ms;
  options.idle_timeout = 300ms;
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, options);
  const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";

  RawClient stalled(server.Port());
  ASSERT_TRUE(stalled.Send(head + "abc"));
  EXPECT_TRUE(stalled.ReadsEOF()) << "a stalled body keeps its connection";

  // Slower in all than the limit, but each piece renews it.
  RawClient slow(server.Port());
  ASSERT_TRUE(slow.Send(head));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(slow.Send("x"));
  }
  auto resp = slow.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "10");
  // Served, the connection is kept alive, and closes once it idles past its limit.
  EXPECT_TRUE(slow.ReadsEOF()) << "an idle kept-alive connection stays open";
}

TEST(ServerLimits, ABodyThatTricklesIsAnswered408PastADeadlineThatGrowsWithItsSize) {
  ServerOptions options;
  options.max_json_body_bytes = 1000;
  options.body_timeout = 2s;     // no pause is that long here
  options.body_deadline = 400ms;  // for up to 1000 bytes; 1.6 s for a 4000-byte upload
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }, options);
  const std::string form = "Content-Type: multipart/form-data; boundary=x\r\n";
  struct Case {
    std::string label, head;
    std::string piece;
    int pieces;
    std::chrono::milliseconds every;
    int status;
  } cases[] = {
      {"JSON, a byte at a time", "Content-Type: application/json\r\nContent-Length: 10\r\n", "x", 10, 100ms, 408},
      {"upload, steadily", form + "Content-Length: 4000\r\n", std::string(400, 'u'), 10, 80ms, 200},
      {"upload, trickling", form + "Content-Length: 2000\r\n", std::string(100, 'u'), 20, 100ms, 408},
      {"chunked upload, trickling", form + "Transfer-Encoding: chunked\r\n", "1\r\nu\r\n", 30, 100ms, 408},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n")) << c.label;
    std::jthread sender([&] {
      for (int i = 0; i < c.pieces; ++i) {
        std::this_thread::sleep_for(c.every);
        if (!client.Send(c.piece)) return;  // answered and closed
      }
    });
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << c.label;
    EXPECT_EQ(resp->status, c.status) << c.label;
    if (c.status == 408) {
      EXPECT_EQ(resp->body, "408 Request Timeout") << c.label;
      EXPECT_EQ(resp->Header("connection"), "close") << c.label;
    } else {
      EXPECT_EQ(resp->body, std::to_string(c.piece.size() * c.pieces)) << c.label;
    }
  }
}

TEST(ServerLimits, ABodysTimeGrowsWithItsSizeInStepsOfTheJsonLimit) {
  ServerOptions options;
  options.max_json_body_bytes = 1000;
  options.body_deadline = 60s;
  struct Case {
    uint64_t bytes;
    std::chrono::milliseconds allowed;
  } cases[] = {{0, 60s}, {1000, 60s}, {1001, 120s}, {4000, 240s}, {~0ull, std::chrono::hours(24 * 365)}};
  for (const auto& c : cases) EXPECT_EQ(BodyTimeAllowed(options, c.bytes), c.allowed) << c.bytes;
  options.body_deadline = 0ms;
  EXPECT_EQ(BodyTimeAllowed(options, 5000), 0ms) << "no deadline";
}

TEST(ServerLimits, TheCapNeverExceedsWhatTheOpenFileLimitLeaves) {
  struct Case {
    size_t max_connections;
    uint64_t open_files;
    size_t cap;
  } cases[] = {
      {4096, 1024, 896},  // the default cap above the usual soft limit: the limit rules
      {4096, 65536, 4096}, {100, 1024, 100}, {0, 1024, 896}, {0, 0, 0}, {10, 0, 10}, {4096, 200, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EffectiveConnectionCap(c.max_connections, c.open_files), c.cap)
        << c.max_connections << " connections, " << c.open_files << " files";
}

TEST(ServerLimits, BeyondTheCapTheOpenFileLimitLeavesConnectionsAre503AndTheServerStaysUp) {
  ServerOptions options;
  options.max_connections = 4096;
  options.open_file_limit = 300;  // leaves 172 connections
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 172; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Send(test::Get("/health")));
    auto resp = held.back()->ReadResponse();
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200) << "connection " << i;
  }
  for (int i = 0; i < 3; ++i) {
    RawClient refused(server.Port());
    ASSERT_TRUE(refused.Send(test::Get("/health")));
    auto resp = refused.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 503);
    EXPECT_TRUE(refused.ReadsEOF());
  }
  held.front().reset();  // one idle client leaves: a fresh connection is served again
  EXPECT_TRUE(FreshConnectionServed(server.Port(), "/health"));
}

// Accepts that fail for want of descriptors are logged once for the shortage, not once per
// pause of every loop; the connections that waited are served once descriptors are free.
TEST(ServerLimits, RunningOutOfDescriptorsIsLoggedOncePerShortage) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  std::vector<int> sockets;
  for (int i = 0; i < 3; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::testing::internal::CaptureStderr();
  {
    orv::test::ExhaustedDescriptors shortage;
    for (int fd : sockets) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Several of the accept loop's pauses.
    std::this_thread::sleep_for(700ms);
  }
  for (int fd : sockets) {
    const std::string request = test::Get("/");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
    ::close(fd);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = log.find("accept: "); at != std::string::npos; at = log.find("accept: ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("accepting again"), std::string::npos) << log;
}

TEST(ServerLimits, ConnectionsBeyondTheCapAreToldAndClosed) {
  ServerOptions options;
  options.max_connections = 2;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(held.back()->Send(test::Get("/")));
    ASSERT_TRUE(held.back()->ReadResponse());
  }
  RawClient refused(server.Port());
  ASSERT_TRUE(refused.Send(test::Get("/")));
  auto resp = refused.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "503 too many connections");
  EXPECT_TRUE(refused.ReadsEOF());

  held.pop_back();  // a place frees up once the server sees the close
  EXPECT_TRUE(FreshConnectionServed(server.Port(), "/"));
}

TEST(ServerLimits, IdleKeptAliveConnectionsHoldNoThreads) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawClient warm(server.Port());
  ASSERT_TRUE(warm.Send(test::Get("/")));
  ASSERT_TRUE(warm.ReadResponse());
  const int before = CountThreads();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(idle.back()->Send(test::Get("/")));
    ASSERT_TRUE(idle.back()->ReadResponse());
  }
  for (int i = 0; i < 200; i += 10) idle.push_back(std::make_unique<RawClient>(server.Port()));  // never spoke
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(CountThreads(), before + 8);  // a worker or two may be starting or ending
  // Still served, each on its own connection.
  for (size_t i = 0; i < idle.size(); i += 37) {
    ASSERT_TRUE(idle[i]->Send(test::Get("/")));
    auto resp = idle[i]->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "ok");
  }
}

TEST(ServerLimits, HandlersRunOnThreadsWithAKnownStack) {
  TestServer server([](ResponseWriter& w, Request&) {
    pthread_attr_t attr;
    size_t stack = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    w.Write(std::to_string(stack));
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/")));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_GE(std::stoull(resp->body), 8ull << 20);
}

// The stack mappings of the process: a thread's stack stays mapped, with its thread-local
// storage resident, from the thread's start until it is joined (or, once joined, in the C
// library's small cache of stacks).
int CountStackMappings() {
  constexpr uint64_t kStack = internal::LoopThreads::kStackBytes;
  int n = 0;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &begin, &end) == 2 && end - begin <= kStack &&
        end - begin >= kStack - (64u << 10))
      ++n;
  }
  return n;
}

// A burst of requests that all wait in their handlers takes a thread each; once the burst is
// over and they have idled, those threads end and give their stacks back.
TEST(ServerLimits, ThreadsOfABurstOfWaitingRequestsEndAndGiveTheirStacksBack) {
  constexpr int kBurst = 64;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      std::unique_lock lock(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    w.Write("ok");
  });
  RawClient warm(server.Port());
  ASSERT_TRUE(warm.Send(test::Get("/")));
  ASSERT_TRUE(warm.ReadResponse());
  const int threads_before = CountThreads();
  std::vector<std::unique_ptr<RawClient>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(burst.back()->Send(test::Get("/wait")));
  }
  int began = 0;
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return waiting == kBurst; });
    began = waiting;
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(began, kBurst) << "requests of the burst that reached their handler";
  for (auto& client : burst) ASSERT_TRUE(client->ReadResponse());
  burst.clear();
  EXPECT_GE(CountStackMappings(), kBurst);

  const auto deadline = std::chrono::steady_clock::now() + internal::LoopThreads::kIdleExit + 10s;
  while (CountThreads() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_LE(CountThreads(), threads_before) << "threads of the burst still running";
  std::this_thread::sleep_for(100ms);  // the last thread to end joins the others
  // Live threads, one ended thread not joined yet, and the few stacks the C library caches.
  EXPECT_LE(CountStackMappings(), CountThreads() + 8) << "stacks of ended threads kept";
}

TEST(ServerLimits, PipelinedRequestsAreServedInOrderAfterALongHandler) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(100ms);
    w.Write(r.path);
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/slow") + test::Get("/a") + test::Get("/b")));
  for (const char* path : {"/slow", "/a", "/b"}) {
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << path;
    EXPECT_EQ(resp->body, path);
  }
}

TEST(ServerLimits, FileLimitIsRaisedToTheHardLimit) {
  ASSERT_TRUE(RaiseOpenFileLimit());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
}  // namespace orv::http
