/*
 * Runs the WebSocket client against scripted local servers, and checks proxy selection and
 * reconnect waits on their own. A connection's handlers fill an Inbox under its mutex while the
 * test thread waits there for a condition. Server scripts run on the server's own thread, which is
 * joined when the WsServer goes out of scope, so results a script writes are read after that
 * block. The parameterised tests run once over plain sockets and once over TLS.
 */
#include "platform/net/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "platform/crypto/crypto.h"
#include "platform/net/proxy.h"
#include "platform/net/ws_server.h"

namespace orv::net::ws {
namespace {

using namespace std::chrono_literals;
using test::ServerSide;
using test::TestCertificate;
using test::WsServer;

// What a connection's handlers heard, waited for by the test.
class Inbox {
 public:
  // The handlers capture this Inbox, so a test declares it before the connection, which is then
  // destroyed first. Control payloads arrive as views and are copied into strings to be kept.
  Handlers Hooks() {
    Handlers h;
    h.on_message = [this](Message m) { Put([&] { messages.push_back(std::move(m)); }); };
    h.on_control = [this](Control kind, std::string_view payload) {
      Put([&] { controls.push_back((kind == Control::kPing ? "ping " : "pong ") + std::string(payload)); });
    };
    h.on_closed = [this](const Error& e) { Put([&] { closed = e.message; }); };
    return h;
  }
  // The predicate runs with mu held, so it may read the fields but must not lock mu itself. After
  // 20 seconds the wait gives up and returns what the predicate says then, so a lost event fails
  // the test instead of hanging it.
  template <typename Pred>
  bool WaitUntil(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return pred(); });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> messages;
  std::vector<std::string> controls;
  std::optional<std::string> closed;

 private:
  // The change is made under the lock that WaitUntil checks its predicate with, so a waiter cannot
  // miss it between checking and going to sleep.
  template <typename F>
  void Put(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

// The host can be swapped so that a test reaches the same server under a name its certificate does
// not cover.
std::string Url(bool tls, uint16_t port, std::string_view host = "localhost") {
  return std::string(tls ? "wss://" : "ws://") + std::string(host) + ":" + std::to_string(port) + "/events?x=1";
}

class WebSocketClientTest : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }
  const TestCertificate* Cert() const { return Tls() ? &cert_ : nullptr; }
  Options Trusting() const {
    Options o;
    o.extra_ca_pem = cert_.cert_pem;
    return o;
  }

  // Made once and shared by the suite's tests, so the server's certificate and the one Trusting
  // adds are the same.
  static inline TestCertificate cert_ = TestCertificate::Make();
  // As a fixture member it outlives the connections, which are locals of the test bodies.
  IoThreads io_{2};
};

// Text and binary messages, a message in fragments, pings both ways, and the close
// handshake the client starts.
TEST_P(WebSocketClientTest, MessagesFragmentsPingsAndTheCloseHandshake) {
  std::string close_seen;
  {
    WsServer server(1, [&](ServerSide& side, int) {
      side.Write("hello");
      // The length is given because the data starts with a zero byte, where a plain C string would
      // end. The second argument marks the message as binary.
      side.Write(std::string("\x00\x01\xff", 3), true);
      side.WriteFragments({"fra", "gme", "nts"});
      side.Ping("are you there");
      side.Write("echo: " + side.Read());  // the client's message; its ping is answered meanwhile
      side.Read();                         // until the client's close
      close_seen = side.close_reason;
    }, Cert());
    Inbox inbox;
    auto conn = Connection::Dial(io_, Context::Background(), Url(Tls(), server.Port()), Trusting(), inbox.Hooks());
    ASSERT_TRUE(conn) << conn.error().message;
    // Three messages, because the fragments count as one. The script then waits in Read, so no
    // fourth message comes until the test sends.
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.messages.size() == 3 && !inbox.controls.empty(); }));
    EXPECT_EQ(inbox.messages[0].data, "hello");
    EXPECT_EQ(inbox.messages[0].kind, Kind::kText);
    EXPECT_EQ(inbox.messages[1].data, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(inbox.messages[1].kind, Kind::kBinary);
    EXPECT_EQ(inbox.messages[2].data, "fragments");
    EXPECT_EQ(inbox.controls[0], "ping are you there");

    // The ping goes out before the text, and the server answers it while its Read waits for that
    // text. The echo and the pong land in separate lists, so each is waited for on its own.
    ASSERT_TRUE((*conn)->Ping("p1"));
    ASSERT_TRUE((*conn)->Send("hi"));
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.messages.size() == 4; }));
    EXPECT_EQ(inbox.messages[3].data, "echo: hi");
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.controls.size() == 2; }));
    EXPECT_EQ(inbox.controls[1], "pong p1");

    ASSERT_TRUE((*conn)->Close(1000, "bye"));
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.closed.has_value(); }));
    EXPECT_TRUE(inbox.closed->starts_with("websocket closed: 1000")) << *inbox.closed;
    EXPECT_FALSE((*conn)->Open());
    EXPECT_FALSE((*conn)->Send("late"));
  }  // the server's thread joined
  EXPECT_EQ(close_seen, "1000 bye");
}

TEST_P(WebSocketClientTest, AMessageOverTheCapEndsTheConnection) {
  WsServer server(1, [&](ServerSide& side, int) {
    side.Write(std::string(1000, 'a'));
    side.Write(std::string(5000, 'b'));
    // Keeps the server's side open, so that the client ends the connection because of the cap and
    // not because the server left.
    side.Read();
  }, Cert());
  Options options = Trusting();
  // The 1000-byte message fits under 4096 and is delivered; the 5000-byte one does not and never
  // reaches the handler, which leaves one message in the inbox.
  options.max_message_bytes = 4096;
  Inbox inbox;
  auto conn = Connection::Dial(io_, nullptr, Url(Tls(), server.Port()), options, inbox.Hooks());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.closed.has_value(); }));
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(*inbox.closed, "websocket: a message larger than 4096 bytes");
}

// The server drops every connection after one message: the reconnector dials again after
// waits that double, and stops with its context.
TEST_P(WebSocketClientTest, ReconnectsWithBackoffAfterTheServerDrops) {
  // The server takes three connections and numbers them from 0, so the messages are hello 0, hello
  // 1 and hello 2.
  WsServer server(3, [&](ServerSide& side, int n) {
    side.Write("hello " + std::to_string(n));
    side.Drop();
  }, Cert());
  Inbox inbox;
  std::vector<std::chrono::milliseconds> waits;
  std::atomic<int> connected = 0;
  auto ctx = Context::WithCancel(Context::Background());
  Reconnector::Events events;
  events.on_connected = [&](const std::shared_ptr<Connection>&) { ++connected; };
  events.on_message = inbox.Hooks().on_message;
  // waits is guarded by the inbox's mutex because the predicate below reads it together with the
  // messages. This handler does not go through Put, so it has to wake the waiter itself.
  events.on_retry = [&](const Error&, std::chrono::milliseconds wait) {
    std::lock_guard lock(inbox.mu);
    waits.push_back(wait);
    inbox.cv.notify_all();
  };
  {
    // With healthy at an hour, no connection here lasts long enough to reset the backoff, although
    // each one succeeds. Zero jitter makes the waits exact: 10, 20, then 40 ms.
    Reconnector reconnector(io_, ctx, Url(Tls(), server.Port()), Trusting(),
                            {.first_wait = 10ms, .max_wait = 1000ms, .healthy = 3600s, .jitter = 0}, events);
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.messages.size() == 3 && waits.size() >= 3; }));
    ctx->Cancel();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inbox.messages[i].data, "hello " + std::to_string(i));
  EXPECT_EQ(connected, 3);
  // Another retry may be noted before the cancel takes hold, so only the first three waits are
  // compared.
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 3), (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms}));
}

// The server starts the close handshake: the client answers it and ends with the server's
// code and reason, and the server sees its handshake through.
TEST_P(WebSocketClientTest, TheServerClosesWithACode) {
  bool answered = false;
  {
    WsServer server(1, [&](ServerSide& side, int) {
      side.Write("last");
      answered = side.Close(4001, "going away now");
    }, Cert());
    Inbox inbox;
    auto conn = Connection::Dial(io_, nullptr, Url(Tls(), server.Port()), Trusting(), inbox.Hooks());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.closed.has_value(); }));
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].data, "last");
    EXPECT_EQ(*inbox.closed, "websocket closed: 4001 going away now");
  }  // the server's thread joined
  EXPECT_TRUE(answered);
}

// A server that reads nothing leaves the keep-alive ping unanswered: the connection is taken
// as dead.
TEST_P(WebSocketClientTest, AnUnansweredKeepAlivePingEndsTheConnection) {
  std::promise<void> client_gone;
  WsServer server(1, [&](ServerSide& side, int) {
    // Holds the script back from reading, so the client's ping stays unanswered until the test is
    // over.
    client_gone.get_future().wait();
    side.Read();
  }, Cert());
  // Declared after the server and so destroyed before it. It fulfils the promise on every way out,
  // a failed ASSERT included; otherwise joining the server's thread would wait forever on a script
  // that is still blocked.
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  } release{client_gone};
  Options options = Trusting();
  options.idle_timeout = 50ms;
  Inbox inbox;
  auto conn = Connection::Dial(io_, nullptr, Url(Tls(), server.Port()), options, inbox.Hooks());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.closed.has_value(); }));
  EXPECT_EQ(*inbox.closed, "websocket: the other side stopped answering");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A forward proxy on loopback: takes one connection, records its CONNECT request, and either
// refuses with `refusal` or opens the tunnel and relays bytes both ways until either side ends.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string refusal = "")
      : acceptor_(io_, test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor is already bound to a port the system picked, so Address is valid before this
    // thread has run.
    thread_ = std::thread([this, refusal = std::move(refusal)] {
      test::tcp::socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec) return;
      std::string head;
      size_t end = boost::asio::read_until(client, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) return;
      // read_until may read past the blank line, and end counts only the bytes up to and including
      // it, so just the request head is kept.
      request = head.substr(0, end);
      if (!refusal.empty()) {
        boost::asio::write(client, boost::asio::buffer("HTTP/1.1 " + refusal + "\r\nContent-Length: 0\r\n\r\n"), ec);
        return;
      }
      // The target starts after the 8 characters of "CONNECT ". For "CONNECT localhost:5000
      // HTTP/1.1" the next space is at 22, so 14 characters are taken: "localhost:5000". Only the
      // port is used below, as the server is local.
      std::string target = request.substr(8, request.find(' ', 8) - 8);  // "CONNECT host:port HTTP/1.1"
      test::tcp::socket server(io_);
      server.connect(test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                         static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1)))), ec);
      if (ec) return;
      boost::asio::write(client, boost::asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
      // Each relay blocks on reading one side, so each direction needs a thread of its own. The
      // second is joined before the sockets it refers to go out of scope.
      std::thread back([&] { Relay(server, client); });
      Relay(client, server);
      back.join();
    });
  }
  ~ConnectProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string Address(std::string_view credentials = "") const {
    return "http://" + std::string(credentials) + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  std::string request;  // read once the test's connection is over

 private:
  static void Relay(test::tcp::socket& from, test::tcp::socket& to) {
    char buffer[16384];
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(boost::asio::buffer(buffer), ec);
      if (ec || boost::asio::write(to, boost::asio::buffer(buffer, n), ec) != n || ec) break;
    }
    // Passes the end of the stream on, so that the other side can finish too and the opposite
    // relay stops; without it the join could wait forever.
    to.shutdown(test::tcp::socket::shutdown_send, ec);
  }

  boost::asio::io_context io_;
  test::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Through a CONNECT tunnel, plain and TLS: the request names the server and carries the
// proxy's credentials, and the connection works end to end.
TEST_P(WebSocketClientTest, AProxyTunnelCarriesTheConnection) {
  // Declared outside the block, so both ends of the tunnel are gone before the destructor joins
  // the relaying thread.
  ConnectProxy proxy;
  {
    WsServer server(1, [&](ServerSide& side, int) { side.Write("echo: " + side.Read()); }, Cert());
    Options options = Trusting();
    // The user name holds an escaped @, which has to be decoded before the credentials are put
    // into Base64; the second colon belongs to the password.
    options.proxy = proxy.Address("user%40x:pa:ss@");
    Inbox inbox;
    auto conn = Connection::Dial(io_, nullptr, Url(Tls(), server.Port()), options, inbox.Hooks());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE((*conn)->Send("hi"));
    ASSERT_TRUE(inbox.WaitUntil([&] { return !inbox.messages.empty(); }));
    EXPECT_EQ(inbox.messages[0].data, "echo: hi");
    (*conn)->Abort();
    ASSERT_TRUE(inbox.WaitUntil([&] { return inbox.closed.has_value(); }));
    const std::string authority = "localhost:" + std::to_string(server.Port());
    EXPECT_TRUE(proxy.request.starts_with("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n"))
        << proxy.request;
    EXPECT_NE(proxy.request.find("Proxy-Authorization: Basic " + crypto::Base64Std("user@x:pa:ss") + "\r\n"),
              std::string::npos)
        << proxy.request;
  }
}

TEST(WebSocketClientProxy, ARefusedTunnelFailsTheConnect) {
  IoThreads io;
  ConnectProxy proxy("407 Proxy Authentication Required");
  Options options;
  options.proxy = proxy.Address();
  // Names under .invalid never resolve, so getting the proxy's answer shows that the client leaves
  // looking up the server's name to the proxy.
  auto conn = Connection::Dial(io, nullptr, "ws://example.invalid:81/x", options, {});
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message.find("proxy: CONNECT answered 407 Proxy Authentication Required"), std::string::npos)
      << conn.error().message;
}

// Which connections the environment's proxy takes.
TEST(WebSocketClientProxy, TheEnvironmentsProxySparesLoopbackAndNoProxyHosts) {
  // A proxy without a port gets 8080, and an IPv6 host loses its brackets. A no_proxy name also
  // covers its subdomains, but only at a dot: example.com spares api.example.com, ample.com does
  // not. An entry with a port counts for that port alone, so example.com:8443 leaves port 443
  // proxied.
  struct Case {
    const char* proxy;
    const char* no_proxy;
    const char* host;
    const char* port;
    const char* via;  // "host:port|authorization", or "" for a direct connection
  } cases[] = {
      {"http://proxy.lan:3128", "", "api.example.com", "443", "proxy.lan:3128|"},
      {"proxy.lan", "", "api.example.com", "443", "proxy.lan:8080|"},
      {"http://u:p@[fd00::1]:3128/", "", "api.example.com", "443", "fd00::1:3128|Basic dTpw"},
      {"", "", "api.example.com", "443", ""},
      {"http://proxy.lan:3128", "", "localhost", "443", ""},
      {"http://proxy.lan:3128", "", "127.0.0.1", "443", ""},
      {"http://proxy.lan:3128", "", "::1", "443", ""},
      {"http://proxy.lan:3128", "*", "api.example.com", "443", ""},
      {"http://proxy.lan:3128", "example.com", "api.example.com", "443", ""},
      {"http://proxy.lan:3128", ".example.com", "example.com", "443", ""},
      {"http://proxy.lan:3128", " other.org , *.Example.COM", "api.example.com", "443", ""},
      {"http://proxy.lan:3128", "ample.com", "api.example.com", "443", "proxy.lan:3128|"},
      {"http://proxy.lan:3128", "example.com:8443", "api.example.com", "443", "proxy.lan:3128|"},
      {"http://proxy.lan:3128", "example.com:443", "api.example.com", "443", ""},
      {"http://proxy.lan:3128", "10.0.0.7", "10.0.0.7", "443", ""},
  };
  for (const Case& c : cases) {
    // The settings are passed in as arguments, so the environment of the machine running the test
    // has no say. The result has two layers: a failure for a bad setting, and an empty value for a
    // direct connection.
    auto proxy = ProxyFor(c.proxy, c.no_proxy, c.host, c.port);
    ASSERT_TRUE(proxy) << c.proxy;
    std::string via = *proxy ? (*proxy)->host + ":" + (*proxy)->port + "|" + (*proxy)->authorization : "";
    EXPECT_EQ(via, c.via) << c.proxy << " / " << c.no_proxy << " / " << c.host;
  }
  // An unsupported proxy scheme is an error, not a silent direct connection.
  EXPECT_FALSE(ProxyFor("socks5://proxy.lan:1080", "", "api.example.com", "443"));
}

// A certificate nobody vouches for, and a trusted one presented for another name, are refused.
TEST(WebSocketClientTls, UntrustedCertificatesAndWrongNamesAreRefused) {
  IoThreads io;
  TestCertificate cert = TestCertificate::Make();
  struct Case {
    const char* what;
    std::string host;
    bool trust;
  };
  // Each case breaks one check only: the first dials the right name without trusting the
  // certificate, the second trusts it but dials an address it was not made for.
  for (const Case& c : {Case{"untrusted", "localhost", false}, Case{"wrong name", "127.0.0.1", true}}) {
    SCOPED_TRACE(c.what);
    bool served = false;
    {
      WsServer server(1, [&](ServerSide&, int) { served = true; }, &cert);
      Options options;
      if (c.trust) options.extra_ca_pem = cert.cert_pem;
      auto conn = Connection::Dial(io, nullptr, Url(true, server.Port(), c.host), options, {});
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().message.find(": tls: "), std::string::npos) << conn.error().message;
    }
    // Read after the server's thread has been joined. The script must not have run, since the
    // client refused during the TLS handshake.
    EXPECT_FALSE(served);
  }
}

// A server that takes the connection but never answers the upgrade: the connect deadline
// and the context's end both end the wait.
TEST(WebSocketClientConnect, TheDeadlineAndTheContextEndAConnectThatHangs) {
  IoThreads io;
  boost::asio::io_context server_io;
  // Nothing ever calls accept. The system still completes the TCP connection from the listen
  // queue, so the client gets as far as waiting for the upgrade answer.
  test::tcp::acceptor silent(server_io, test::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::string url = Url(false, silent.local_endpoint().port());

  Options short_deadline;
  short_deadline.connect_timeout = 100ms;
  auto timed_out = Connection::Dial(io, nullptr, url, short_deadline, {});
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().message.find("no connection within 100 ms"), std::string::npos)
      << timed_out.error().message;

  auto ctx = Context::WithCancel(Context::Background());
  // Dial blocks this thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto cancelled = Connection::Dial(io, ctx, url, {}, {});
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "context canceled");
  EXPECT_TRUE(cancelled.error().Is(ErrorCode::kCancelled));

  auto bad = Connection::Dial(io, nullptr, "http://localhost/", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrorCode::kInvalid));
}

// The waits double up to the longest, start over after a connection that lasted, and the
// jitter takes a random share off.
TEST(Backoff, DoublesCapsResetsAndJitters) {
  // While this is 0 the jitter takes nothing off, so the waits can be compared exactly.
  double next_random = 0;
  Backoff backoff({.first_wait = 100ms, .max_wait = 500ms, .healthy = 10s, .jitter = 0.5}, [&] { return next_random; });
  std::vector<std::chrono::milliseconds> waits;
  // The argument is how long the last connection lasted. The waits double from 100 to 200 and 400
  // ms, and the next, 800, is cut to the cap of 500.
  for (int i = 0; i < 5; ++i) waits.push_back(backoff.Next(0ms));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 500ms, 500ms}));
  EXPECT_EQ(backoff.Next(9s), 500ms) << "a short connection keeps the wait";
  // A connection of exactly the healthy time already counts as lasting, where 9 s did not.
  EXPECT_EQ(backoff.Next(10s), 100ms) << "a connection that lasted starts over";
  next_random = 0.999;
  // The share taken off is 0.5 times 0.999, so about 100.1 ms remain; the bounds leave room for
  // rounding.
  auto jittered = backoff.Next(0ms);  // 200 ms less up to half of it
  EXPECT_GT(jittered, 100ms);
  EXPECT_LT(jittered, 102ms);
}

}  // namespace
}  // namespace orv::net::ws
