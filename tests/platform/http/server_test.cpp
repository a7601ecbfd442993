/*
 * Runs a real Server on loopback and checks what a client sees: parsed requests, framing,
 * keep-alive, streaming, cancellation, time-outs and shutdown. Handlers are lambdas on the
 * server's threads while the test body plays the client, mostly over raw sockets where the exact
 * bytes or the moment of closing matter. The two sides keep step through signals and promises
 * captured by reference, so these are declared before the server that uses them. A handler that
 * blocks is released by the test body, and the order of start, check and release is what gives
 * many of these tests their meaning.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "http_fixture.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

// Counts events across threads; waits are bounded so a fault fails instead of hanging.
class Signal {
 public:
  // Counting under the lock keeps a waiter from missing an event between its look at the count and
  // its sleep. All waiters are woken because each may be waiting for a different count.
  void Notify() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Takes a running total, not a number of further events: after two calls of Notify, WaitFor(1)
  // and WaitFor(2) both return at once. False means that 20 s passed without reaching n.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(Server, FillsRequestFields) {
  TestServer server([](ResponseWriter& w, Request& r) {
    w.Write(r.method + "\n" + r.path + "\n" + r.raw_path + "\n" + r.raw_query + "\n" + r.host + "\n" + r.Query("a") +
            "," + std::to_string(r.QueryValues("a").size()) + "\n" + r.Query("b") + "\n" + r.Query("c") + "\n" +
            (r.HasQuery("bad") ? "bad" : "-") + "\n" + r.Header("x-custom") + "\n" + r.body + "\n" + r.PeerIP() +
            "\n" + (r.remote_addr == r.peer_addr ? "same" : "differs") + "\n" + (r.ctx ? "ctx" : "no ctx"));
  });
  // The target packs several decoding rules into one request: %20 is a space in path but stays as
  // sent in raw_path, a repeated name yields its first value and a count of 2, a plus is a space,
  // and %E4%BD%A0 is one UTF-8 character. The broken escape in bad=%zz makes that pair count as
  // absent without failing the request, while raw_query still shows it.
  auto resp = orv::test::Fetch({"POST", server.Url("/p%20x/y?a=1&a=2&b=x+y&c=%E4%BD%A0&bad=%zz"),
                                {{"X-Custom", "v1"}}, "payload", 10000});
  EXPECT_EQ(resp.body, "POST\n/p x/y\n/p%20x/y\na=1&a=2&b=x+y&c=%E4%BD%A0&bad=%zz\n127.0.0.1:" +
                           std::to_string(server.Port()) + "\n1,2\nx y\n你\n-\nv1\npayload\n127.0.0.1\nsame\nctx");
}

// A second server on the address (this one again, say) is refused, and the first keeps
// answering every new connection.
TEST(Server, AnAddressInUseIsRefusedWhileTheFirstServerKeepsAnsweringNewConnections) {
  TestServer first([](ResponseWriter& w, Request&) { w.Write("first"); });
  const std::string address = "127.0.0.1:" + std::to_string(first.Port());
  Server second(ServerOptions{.address = address}, [](ResponseWriter& w, Request&) { w.Write("second"); });
  auto listened = second.Listen();
  ASSERT_FALSE(listened);
  // The conflict comes back from Listen as an error value, and its text has to name the address so
  // that whoever starts the server can tell which one is taken.
  EXPECT_NE(listened.error().message.find("listen tcp " + address), std::string::npos) << listened.error().message;

  // Forty connections, each closed after its answer, because a second listener sharing the port
  // would get only some of them; a single connection could land on the first server by luck.
  for (int i = 0; i < 40; ++i) {
    RawClient client(first.Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << "connection " << i;
    EXPECT_EQ(answer->body, "first");
  }
}

// No other socket joins the port, not even one of the same account asking to share it
// (SO_REUSEPORT): it would take a share of the connections, and the tokens they carry.
TEST(Server, NoOtherSocketJoinsThePortEvenAskingToShareIt) {
  // The wildcard address is tried as well, since it overlaps the loopback address on the same
  // port.
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    TestServer server([](ResponseWriter& w, Request&) { w.Write("mine"); });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    // Taking connections needs both bind and listen, so a refusal by either one counts as not
    // joined.
    const bool joined = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0;
    // Saved at once, because the close below may overwrite errno.
    const int err = errno;
    ::close(fd);
    EXPECT_FALSE(joined) << host;
    if (!joined) {
      EXPECT_EQ(err, EADDRINUSE) << host;
    }

    RawClient client(server.Port());
    client.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto answer = client.ReadResponse();
    ASSERT_TRUE(answer) << host;
    EXPECT_EQ(answer->body, "mine");
  }
}

TEST(Server, BufferedAnswerGetsLengthDateAndSniffedType) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("<html><body>hi</body></html>"); });
  auto resp = orv::test::Get(server.Url("/"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/html; charset=utf-8");
  // The tags and text add up as 6 + 6 + 2 + 7 + 7. The handler set neither length nor type, so
  // both are derived from the buffered body.
  EXPECT_EQ(resp.Header("Content-Length"), "28");
  EXPECT_FALSE(resp.Header("Date").empty());
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnectionAndHeadHasNoBody) {
  TestServer server([](ResponseWriter& w, Request& r) { w.Write("peer=" + r.peer_addr); });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/")));
  auto first = client.ReadResponse();
  ASSERT_TRUE(first);
  ASSERT_TRUE(client.Send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // A HEAD answer announces the length a GET would have and then sends no body, so the reader must
  // be told not to wait for those bytes.
  auto head = client.ReadResponse(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("content-length"), std::to_string(first->body.size()));
  // The next answer parses cleanly only if HEAD sent no body bytes.
  ASSERT_TRUE(client.Send(test::Get("/", "Connection: close\r\n")));
  auto last = client.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, first->body);  // same peer address: same connection
  EXPECT_EQ(last->Header("connection"), "close");
  EXPECT_TRUE(client.ReadsEOF());
}

TEST(Server, Http10WithoutKeepAliveIsClosedAfterTheAnswer) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("old"); });
  RawClient client(server.Port());
  // HTTP/1.0 requires no Host field, and its connections close by default. The same request
  // without a Host under HTTP/1.1 is refused with 400, as MalformedRequestsAnswer400 checks.
  ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "old");
  EXPECT_TRUE(client.ReadsEOF());
}

// Handlers run on the I/O threads: however many block, the connections are still read and
// written, quick answers still come and a stream beside them still flows.
TEST(Server, BlockedHandlersDoNotStarveOtherRequests) {
  constexpr int kSlow = 40;
  Signal started, acked;
  std::promise<void> release;
  // A plain future has a single owner, but forty handlers wait for this release, so it becomes a
  // shared future that one set_value opens for all of them.
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.Notify();
      released.wait();
    }
    if (r.path == "/events") {
      for (int i = 0; i < 2; ++i) {
        w.Write("data: " + std::to_string(i) + "\n\n");
        w.Flush();
        // Event 1 is not written until the test has read event 0, so the stream has to be flowing
        // while the slow handlers block. If no acknowledgement comes within the signal's limit,
        // the handler gives up.
        if (!acked.WaitFor(i + 1)) return;
      }
    }
    w.Write(r.path);
  });
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(slow.back()->Send(test::Get("/slow")));
  }
  // All the slow handlers must be inside their wait before the quick request goes out. Otherwise a
  // fast answer could merely mean that some of them had not begun yet.
  ASSERT_TRUE(started.WaitFor(kSlow));
  auto fast = orv::test::Get(server.Url("/fast"));
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, "/fast");
  RawClient stream(server.Port());
  ASSERT_TRUE(stream.Send(test::Get("/events")));
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(stream.ReadUntil("data: " + std::to_string(i) + "\n\n").empty()) << i;
    acked.Notify();
  }
  // The zero chunk ends the stream. It has to arrive before the release below, so the stream
  // finishes with all forty slow handlers still blocked.
  EXPECT_FALSE(stream.ReadUntil("0\r\n\r\n").empty());
  release.set_value();
  for (auto& c : slow) {
    auto resp = c->ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "/slow");
  }
}

// Only so many handlers run at once; the others wait for their turn. Far more handlers than
// the cores that all block (without a word, or after a first event of a stream) must still
// all start, and a quick request behind them must still be answered.
TEST(Server, HandlersBeyondTheRunningLimitStartWhenTheRunningOnesBlock) {
  // Scales with the machine: 8 cores give 4 * 8 + 8 = 40 handlers. hardware_concurrency may return
  // 0 when the number is unknown; max then counts one core, which gives 12.
  const int blockers = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 8;
  struct Case {
    std::string label;
    bool streams;
  } cases[] = {{"silent wait", false}, {"stream", true}};
  for (const auto& c : cases) {
    Signal started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TestServer server([&](ResponseWriter& w, Request& r) {
      if (r.path == "/block") {
        if (c.streams) {
          // In the stream case the handler blocks after it has already written and flushed, so a
          // handler that has begun its answer must make room for others just like one that has
          // said nothing.
          w.Write("data: first\n\n");
          w.Flush();
        }
        started.Notify();
        released.wait();
      }
      w.Write(r.path);
    });
    std::vector<std::unique_ptr<RawClient>> blocked;
    for (int i = 0; i < blockers; ++i) {
      blocked.push_back(std::make_unique<RawClient>(server.Port()));
      ASSERT_TRUE(blocked.back()->Send(test::Get("/block"))) << c.label;
    }
    // Sent without first waiting for the blockers to start, so it can queue behind handlers that
    // have not had their turn. Its answer shows that the queue moves although nothing has been
    // released.
    RawClient quick(server.Port());
    ASSERT_TRUE(quick.Send(test::Get("/quick"))) << c.label;
    auto answer = quick.ReadResponse();
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->body, "/quick") << c.label;
    EXPECT_TRUE(started.WaitFor(blockers)) << c.label;
    if (c.streams) {
      for (auto& b : blocked) EXPECT_FALSE(b->ReadUntil("data: first\n\n").empty()) << c.label;
    }
    release.set_value();
    for (auto& b : blocked) {
      if (c.streams) {
        // The path is written after the flushed event, so it travels in the final chunk, directly
        // followed by the zero chunk. Matching both shows that the handler resumed and the stream
        // ended properly.
        EXPECT_FALSE(b->ReadUntil("/block\r\n0\r\n\r\n").empty()) << c.label;
      } else {
        auto resp = b->ReadResponse();
        ASSERT_TRUE(resp) << c.label;
        EXPECT_EQ(resp->body, "/block") << c.label;
      }
    }
  }
}

// Context switches of every thread of this process so far.
long ContextSwitches() {
  // The search text matches both the voluntary and the nonvoluntary line of each thread's status,
  // and the two are added. A thread that ends takes its numbers with it, so a difference between
  // two calls means something only while the set of threads stays about the same.
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// Handlers that wait beside a free loop thread (streams here; a WebSocket's for hours) leave
// the server asleep: nothing looks at the loops on a clock while no handler begins.
TEST(Server, AServerWhoseHandlersAllWaitStaysAsleep) {
  constexpr int kStreams = 8;
  Signal started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](ResponseWriter& w, Request&) {
    w.Write("data: first\n\n");
    w.Flush();
    started.Notify();
    released.wait();
  });
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(streams.back()->Send(test::Get("/")));
  }
  ASSERT_TRUE(started.WaitFor(kStreams));
  // Reading every first event before the measurement leaves no answer bytes on their way that
  // could wake a thread during it.
  for (auto& stream : streams) ASSERT_FALSE(stream->ReadUntil("data: first\n\n").empty());
  std::this_thread::sleep_for(400ms);  // the server settles
  const long before = ContextSwitches();
  std::this_thread::sleep_for(500ms);
  // One thread woken each millisecond would add about 500 switches in this half second, far above
  // the bound, while a few stray wake-ups stay below it.
  EXPECT_LT(ContextSwitches() - before, 100) << "threads woken about every millisecond";
  release.set_value();
}

TEST(Server, FlushedEventsReachTheClientWhileTheHandlerRuns) {
  Signal acked;
  TestServer server([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
    for (int i = 0; i < 3; ++i) {
      w.Write("data: {\"n\":" + std::to_string(i) + "}\n\n");
      w.Flush();
      if (!acked.WaitFor(i + 1)) return;  // the client must see this event before the next exists
    }
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/events")));
  std::string head = client.ReadUntil("\r\n\r\n");
  // At the first flush the total length is still unknown, so the answer has to be chunked. The
  // header is read here before any event is acknowledged, which means the handler is still
  // running.
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(client.ReadUntil("data: {\"n\":" + std::to_string(i) + "}\n\n").empty()) << i;
    acked.Notify();
  }
  EXPECT_FALSE(client.ReadUntil("0\r\n\r\n").empty());
}

TEST(Server, WritesFromSeveralThreadsStayWhole) {
  TestServer server([](ResponseWriter& w, Request&) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&w, t] {
        for (int i = 0; i < 200; ++i) {
          w.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n");
          // Flushing every tenth line mixes flushes from one thread with writes from the others,
          // so lines are also tested where one chunk ends and the next begins.
          if (i % 10 == 0) w.Flush();
        }
      });
    // The threads hold a reference to the handler's writer, which is theirs to use only until the
    // handler returns, so they are joined first.
    for (auto& th : writers) th.join();
  });
  auto resp = orv::test::Get(server.Url("/"));
  std::map<int, int> next_line;
  std::istringstream lines(resp.body);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
    // Lines of different writers may mix in any order, but each writer's own must come in
    // sequence. The map starts every writer at 0, so a lost, repeated or reordered line breaks the
    // equality. With 4 writers of 200 lines the total has to be 800.
    EXPECT_EQ(i, next_line[t]++) << line;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(Server, LargeUnflushedAnswerStreamsWhole) {
  const std::string big(3 << 20, 'x');
  TestServer server([&](ResponseWriter& w, Request&) {
    // The 3,145,728 bytes go out as 768 writes of 4096 with no call to Flush, so the handler
    // leaves it to the server when to send, and still nothing may be lost.
    for (size_t i = 0; i < big.size(); i += 4096) w.Write(std::string_view(big).substr(i, 4096));
  });
  auto resp = orv::test::Get(server.Url("/"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.size(), big.size());
  EXPECT_EQ(resp.body, big);
}

TEST(Server, ClientHangingUpCancelsTheRequestContext) {
  Signal started;
  std::promise<std::pair<std::string, bool>> outcome;
  TestServer server([&](ResponseWriter& w, Request& r) {
    started.Notify();
    r.ctx->WaitFor(20s);
    // Braces evaluate from left to right, so the context's error is taken before the late write is
    // tried. The write has to report false because the client is gone.
    outcome.set_value({r.ctx->Err(), w.Write("late")});
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/wait")));
  // The client hangs up only once the handler runs; closing earlier could end a request that had
  // not begun and so had no context to watch.
  ASSERT_TRUE(started.WaitFor(1));
  client.Close();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto [err, write_ok] = result.get();
  EXPECT_EQ(err, "context canceled");
  EXPECT_FALSE(write_ok);
}

// Bytes of a next request sent early wait in the connection's buffer (or, past what it reads
// at a time, in the socket's) while the first one's handler runs; the client's hang-up still ends
// the running request, with or without them.
TEST(Server, AHangUpBehindPipelinedBytesCancelsTheRequestContext) {
  struct Case {
    std::string name;
    std::string ahead;   // sent with the request
    std::string behind;  // sent once the handler runs
  };
  const std::string next_header = "POST /next HTTP/1.1\r\nHost: t\r\nContent-Length: 40000\r\n\r\n";
  const std::vector<Case> cases = {
      {"nothing", "", ""},
      {"a byte of the next request", "G", ""},
      {"a whole next request", test::Get("/next"), ""},
      {"a next request sent while the handler runs", "", test::Get("/next")},
      // Past the few KB the server reads at a time: the rest waits unread in the socket. (A client
      // that sends more than the socket takes cannot be heard closing: its end waits behind the
      // bytes nobody reads.)
      {"a next body the server has not read", next_header + std::string(40'000, 'x'), ""},
  };
  for (const auto& c : cases) {
    Signal started;
    std::promise<std::chrono::steady_clock::time_point> ended;
    TestServer server([&](ResponseWriter& w, Request& r) {
      // The cast drops Write's result so that this return agrees with the void lambda. Taking
      // /next out here also keeps a pipelined request away from the promise below, which can be
      // set only once.
      if (r.path != "/wait") return (void)w.Write("next");
      started.Notify();
      r.ctx->WaitFor(20s);
      ended.set_value(std::chrono::steady_clock::now());
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(test::Get("/wait") + c.ahead)) << c.name;
    ASSERT_TRUE(started.WaitFor(1)) << c.name;
    if (!c.behind.empty()) {
      ASSERT_TRUE(client.Send(c.behind)) << c.name;
      std::this_thread::sleep_for(100ms);  // read by the watch for a hang-up
    }
    const auto closed = std::chrono::steady_clock::now();
    client.Close();
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(20s), std::future_status::ready) << c.name;
    // The handler's own wait gives up after 20 s, so its ending alone proves nothing. The 2 s
    // bound is what tells a cancelled context from that time-out.
    EXPECT_LT(end.get() - closed, 2s) << c.name;
  }
}

// A client may end its sending side once its requests are out (a FIN, not a hang-up): the
// running request goes on, it and every request sent before the FIN are answered, and then the
// connection closes.
TEST(Server, AClientThatFinishesSendingGetsEveryAnswer) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"one request", test::Get("/wait"), {"done"}},
      {"a pipelined request behind it", test::Get("/wait") + test::Get("/next"), {"done", "next"}},
      {"a pipelined request with a body", test::Get("/wait") + "POST /next HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       {"done", "next"}},
      {"HTTP/1.0", "GET /wait HTTP/1.0\r\nHost: t\r\n\r\n", {"done"}},
  };
  for (const auto& c : cases) {
    TestServer server([&](ResponseWriter& w, Request& r) {
      if (r.path == "/next") return (void)w.Write("next");
      // The pause leaves time for the client's FIN to arrive while the handler runs. Were it taken
      // for a hang-up, the context would end and the body would begin with "ended: " in place of
      // "done".
      r.ctx->WaitFor(300ms);
      w.Write(r.ctx->Err().empty() ? "done" : "ended: " + r.ctx->Err());
    });
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    client.FinishSending();
    for (const auto& want : c.answers) {
      auto resp = client.ReadFinalResponse();
      ASSERT_TRUE(resp) << c.name << ": no answer " << want;
      EXPECT_EQ(resp->status, 200) << c.name;
      EXPECT_EQ(resp->body, want) << c.name;
    }
    EXPECT_TRUE(client.ReadsEOF()) << c.name;
  }
}

TEST(Server, CancellingTheBaseContextReachesRequestsInFlight) {
  auto base = Context::WithCancel(Context::Background());
  Signal started;
  ServerOptions options;
  options.base = base;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        started.Notify();
        r.ctx->WaitFor(20s);
        w.Write("stopped: " + r.ctx->Err());
      },
      options);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/run")));
  ASSERT_TRUE(started.WaitFor(1));
  // Unlike a hang-up, ending the base context leaves the connection open, so the handler wakes
  // early and can still send the reason to the client.
  base->Cancel();
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "stopped: context canceled");
  EXPECT_TRUE(server.server().Shutdown(Context::WithTimeout(Context::Background(), 20s)));
}

TEST(Server, ARequestAfterTheBaseEndedStartsCancelled) {
  auto base = Context::WithCancel(Context::Background());
  ServerOptions options;
  options.base = base;
  TestServer server([&](ResponseWriter& w, Request& r) { w.Write("err: " + r.ctx->Err()); }, options);
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/before")));
  auto before = client.ReadResponse();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "err: ");
  base->Cancel();
  // Goes over the connection kept alive from before the cancel. The server still accepts and
  // answers the request, but its context is already ended when the handler first looks.
  ASSERT_TRUE(client.Send(test::Get("/after")));
  auto after = client.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "err: context canceled");
}

TEST(Server, ShutdownClosesIdleConnectionsAndWaitsForActiveRequests) {
  Signal started;
  std::promise<void> release;
  std::atomic<bool> handler_done{false};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/active") {
      started.Notify();
      // get_future may be called only once on a promise, which holds because the test sends a
      // single /active request.
      release.get_future().wait();
    }
    w.Write("done " + r.path);
    // Set as the handler's last step, after its write, so a Shutdown that returned without waiting
    // for the handler would find it still false.
    handler_done = r.path == "/active";
  });
  RawClient idle(server.Port());
  ASSERT_TRUE(idle.Send(test::Get("/idle")));
  ASSERT_TRUE(idle.ReadResponse());
  RawClient active(server.Port());
  ASSERT_TRUE(active.Send(test::Get("/active")));
  ASSERT_TRUE(started.WaitFor(1));

  // Shutdown blocks until the active request ends, so it runs on a thread of its own while this
  // one checks the idle connection and then releases the handler. The flag is read there directly
  // after the return, before anything else can delay the look.
  auto shutdown = std::async(std::launch::async, [&] {
    auto result = server.server().Shutdown(Context::WithTimeout(Context::Background(), 20s));
    return std::make_pair(result.has_value(), handler_done.load());
  });
  EXPECT_TRUE(idle.ReadsEOF());  // closed while the active request still runs
  release.set_value();
  auto [ok, done_before_return] = shutdown.get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(done_before_return);
  EXPECT_FALSE(RawClient(server.Port()).connected());  // no longer accepting
  auto resp = active.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "done /active");
  // The request arrived as keep-alive, but its answer was made during the stop, so it has to tell
  // the client that the connection ends.
  EXPECT_EQ(resp->Header("connection"), "close");
}

// Past its grace a stop cuts what is still open, a handler that does not end and a client that
// trickles its body alike, and names each connection with what it was doing.
TEST(Server, ShutdownPastItsDeadlineForceClosesAndReportsIt) {
  Signal started;
  std::promise<void> release;
  std::promise<bool> ctx_cancelled;
  TestServer server([&](ResponseWriter& w, Request& r) {
    started.Notify();
    release.get_future().wait();  // ignores its context on purpose
    // The release comes only after Shutdown has returned, so by now the forced close must already
    // have ended this context.
    ctx_cancelled.set_value(r.ctx->Done());
    w.Write("too late");
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/stuck?access_token=secret")));
  ASSERT_TRUE(started.WaitFor(1));
  RawClient trickling(server.Port());
  // Announces 100 bytes and sends five, which is where the "5 of 100 bytes" expected in the report
  // comes from.
  ASSERT_TRUE(trickling.Send("POST /slow?access_token=secret HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n12345"));
  std::this_thread::sleep_for(100ms);  // its first bytes read
  auto result = server.server().Shutdown(Context::WithTimeout(Context::Background(), 300ms));
  ASSERT_FALSE(result);
  const std::string said = result.error().message;
  EXPECT_EQ(said.find("context deadline exceeded"), std::string::npos) << said;
  EXPECT_NE(said.find("127.0.0.1:"), std::string::npos) << said;
  EXPECT_NE(said.find(", handling GET /stuck"), std::string::npos) << said;
  EXPECT_NE(said.find(", reading the body of POST /slow (5 of 100 bytes)"), std::string::npos) << said;
  EXPECT_EQ(said.find("secret"), std::string::npos) << "a query may hold a token: " << said;
  EXPECT_TRUE(client.ReadsEOF());
  EXPECT_TRUE(trickling.ReadsEOF());
  // Cutting the connection does not stop the handler's thread, which is still waiting for this
  // release. Only afterwards can it report the state of its context.
  release.set_value();
  EXPECT_TRUE(ctx_cancelled.get_future().get());
}

TEST(Server, HeaderReadTimeOutClosesSlowClientsButNotIdleKeepAlive) {
  ServerOptions options;
  options.header_timeout = 300ms;
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);

  RawClient partial(server.Port());
  // The blank line that ends a header is missing, so the request stays unfinished. The silent
  // client below sends no byte at all and falls under the same limit.
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(partial.ReadsEOF());
  RawClient silent(server.Port());
  EXPECT_TRUE(silent.ReadsEOF());

  RawClient kept(server.Port());
  ASSERT_TRUE(kept.Send(test::Get("/")));
  ASSERT_TRUE(kept.ReadResponse());
  // Twice the header limit. Between requests a connection counts as idle and has a limit of its
  // own, so this pause must not close it.
  std::this_thread::sleep_for(600ms);  // idle longer than the header time-out
  ASSERT_TRUE(kept.Send(test::Get("/")));
  auto again = kept.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST(Server, BodyLimitAnswers413AndExpectContinueIsHonoured) {
  ServerOptions options;
  options.max_body_bytes = 16;
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(r.body); }, options);
  // The body is exactly 16 bytes, the limit itself, which must still pass. With Expect:
  // 100-continue a client may hold the body back until the server tells it to go on.
  auto fits = orv::test::Fetch({"POST", server.Url("/"), {{"Expect", "100-continue"}}, "sixteen bytes!!!", 10000});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, "sixteen bytes!!!");
  auto too_big = orv::test::Fetch({"POST", server.Url("/"), {}, std::string(100, 'x'), 10000});
  EXPECT_EQ(too_big.status, 413);
}

TEST(Server, MalformedRequestsAnswer400) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // In order: a broken percent escape in the path, HTTP/1.1 without a Host field, and a first line
  // that is no request line. Each gets a fresh connection because the server closes after
  // refusing.
  for (std::string raw : {"GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", "NOT HTTP AT ALL\r\n\r\n"}) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(raw));
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << raw;
    EXPECT_EQ(resp->status, 400) << raw;
    EXPECT_TRUE(client.ReadsEOF());
  }
}

TEST(Server, ExceptionEscapingAHandlerDropsOnlyItsConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // Nothing in the handler catches this, so it unwinds into the server. That client just sees
    // its connection end, and the fetch at the end shows that the process and its other
    // connections live on.
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(test::Get("/throw")));
  EXPECT_TRUE(client.ReadsEOF());
  EXPECT_EQ(orv::test::Get(server.Url("/")).body, "fine");
}

}  // namespace
}  // namespace orv::http
