/*
 * Runs the HTTP client against a real server on the loopback address, with a handler written by
 * each test. An answer with any status counts as a result, while a refused connection, a stopped
 * stream, an idle stream and a cancelled context come back as errors. Handlers run beside the
 * test's own thread, so the test that shares variables with its handler guards them with a mutex.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/server.h"
#include "platform/httpclient/httpclient.h"
#include "support/test_support.h"

namespace orv::httpclient {
namespace {

// A loopback server whose routes the tests write.
class LocalServer {
 public:
  explicit LocalServer(http::Handler h) {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so URL has to ask the server for the bound address.
    o.address = "127.0.0.1:0";
    o.base = Context::Background();
    // Listening comes first: once the port is bound, a client can connect even if serving has
    // barely begun.
    server_ = std::make_unique<http::Server>(o, std::move(h));
    EXPECT_TRUE(server_->Listen());
    server_->ServeInBackground();
  }
  // Waits at most 5 seconds for running handlers, so a handler that blocks on the test must be
  // released before this runs.
  ~LocalServer() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }
  std::string URL(const std::string& path) const { return "http://" + server_->BoundAddress() + path; }

 private:
  std::unique_ptr<http::Server> server_;
};

TEST(HttpClient, RequestAndAnswer) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    w.Header().Add("X-Echo-Method", r.method);
    w.Header().Add("X-Multi", "1");
    w.Header().Add("X-Multi", "2");
    // The headers are added before this call because the status line and headers go out ahead of
    // the body.
    w.WriteHeader(r.path == "/missing" ? 404 : 201);
    w.Write(r.Header("X-Token") + "|" + r.body);
  });
  Request req;
  req.method = "put";
  req.url = server.URL("/things");
  req.headers = {{"X-Token", "t1"}};
  req.body = "payload";
  auto resp = Do(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_TRUE(resp->OK());
  EXPECT_EQ(resp->body, "t1|payload");
  // The request said "put" and the handler saw "PUT"; the header is also looked up in another
  // letter case than it was sent in.
  EXPECT_EQ(resp->Header("x-echo-method"), "PUT");
  EXPECT_EQ(resp->HeaderValues("X-Multi"), (std::vector<std::string>{"1", "2"}));

  auto missing = Get(server.URL("/missing"));
  ASSERT_TRUE(missing) << "a status is no transport failure";
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->OK());

  // Nothing is expected to listen on this port, so there is no status to report and the result is
  // an error.
  EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/"));
}

TEST(HttpClient, StreamedBodyAndStop) {
  LocalServer server([](http::ResponseWriter& w, http::Request&) {
    for (int i = 0; i < 3; ++i) {
      w.Write("chunk" + std::to_string(i) + ";");
      w.Flush();
    }
  });
  std::string seen;
  Request req;
  req.url = server.URL("/");
  // The pieces are joined before comparing, since a transfer may split the body elsewhere than at
  // the server's writes.
  req.on_body = [&](std::string_view piece) {
    seen += piece;
    return true;
  };
  auto resp = Do(req);
  ASSERT_TRUE(resp);
  // With on_body set, the body goes to the callback and is not kept in the response as well.
  EXPECT_EQ(resp->body, "");
  EXPECT_EQ(seen, "chunk0;chunk1;chunk2;");

  // Returning false ends the exchange, and the caller gets an error although the server did
  // nothing wrong.
  req.on_body = [](std::string_view) { return false; };
  auto stopped = Do(req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stream stopped");
}

TEST(HttpClient, IdleLimitEndsASilentStreamOnly) {
  // "/steady" trickles for longer than the idle limit; "/stall" goes quiet after one piece.
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(202);
    w.Write("first;");
    w.Flush();
    if (r.path == "/stall") {
      // Keeps the connection open and silent for up to 5 seconds, so that the client's limit has
      // to strike first.
      r.ctx->WaitFor(std::chrono::seconds(5));
      return;
    }
    // Five pauses of 300 ms make 1500 ms in all, beyond the 1000 ms limit, but no single gap comes
    // near it. The limit must therefore restart with each piece.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      w.Write("more;");
      w.Flush();
    }
  });
  std::string seen;
  int status_at_first_piece = 0;
  Request req;
  // The limit on the whole exchange is set to 0 so that it does not cut the stream off; the idle
  // limit is the one under test.
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = std::chrono::milliseconds(1000);
  Response headers;
  req.on_headers = [&](const Response& r) { headers = r; };
  req.on_body = [&](std::string_view piece) {
    // Taken at the first piece only: a status of 0 here would mean that on_headers had not run
    // yet.
    if (seen.empty()) status_at_first_piece = headers.status;
    seen += piece;
    return true;
  };
  req.url = server.URL("/steady");
  auto steady = Do(req);
  ASSERT_TRUE(steady) << steady.error().message;
  EXPECT_EQ(seen, "first;more;more;more;more;more;");
  EXPECT_EQ(status_at_first_piece, 202) << "the status is known before the body";

  // The request is used again with its callbacks, which append to seen, so the first run's text
  // has to go.
  seen.clear();
  req.url = server.URL("/stall");
  auto started = std::chrono::steady_clock::now();
  auto stalled = Do(req);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("no data received for 1000 ms"), std::string::npos) << stalled.error().message;
  EXPECT_EQ(seen, "first;");
  // 4500 ms lies between the 1000 ms idle limit and the 5 seconds the handler stays silent, which
  // leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(4500)) << "ended by the idle limit, not by the server";
}

TEST(HttpClient, CookieJarCarriesCookies) {
  LocalServer server([](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/login") w.Header().Add("Set-Cookie", "session=abc123; Path=/");
    w.Write("cookie:" + r.Header("Cookie"));
  });
  auto jar = std::make_shared<CookieJar>();
  Request req;
  // The jar is shared between the test and the request, so the cookie stored by /login goes out
  // with the next Do.
  req.jar = jar;
  req.url = server.URL("/login");
  ASSERT_TRUE(Do(req));
  EXPECT_EQ(jar->Get("session"), "abc123");
  req.url = server.URL("/self");
  auto resp = Do(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "cookie:session=abc123");
  jar->Clear();
  EXPECT_EQ(Do(req)->body, "cookie:");
}

TEST(HttpClient, CancelledContextEndsTheExchange) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu. They are declared before the server, so they outlive the handler
  // that refers to them.
  bool arrived = false, release = false;
  LocalServer server([&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    // Waiting gives up mu, which lets the canceller see arrived. The answer is held back until Do
    // has returned, so it cannot win against the cancellation.
    cv.wait(lock, [&] { return release; });
    w.Write("late");
  });
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::unique_lock lock(mu);
    // Cancels only once the handler runs, so the exchange is cut while under way and not before it
    // starts.
    cv.wait(lock, [&] { return arrived; });
    ctx->Cancel();
  });
  Request req;
  req.url = server.URL("/slow");
  req.ctx = ctx;
  auto resp = Do(req);
  canceller.join();
  {
    std::lock_guard lock(mu);
    // Must happen before the server is destroyed, or its shutdown would meet a handler that still
    // waits.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message, "context canceled");
  // The request still carries the cancelled context.
  EXPECT_FALSE(Do(req)) << "a done context fails at once";
}

}  // namespace
}  // namespace orv::httpclient
