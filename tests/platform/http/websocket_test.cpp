#include "platform/http/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "http_fixture.h"
#include "platform/http/router.h"
#include "support/test_support.h"
#include "tls_fixture.h"

namespace orv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Echoes every message back with its kind until the peer closes; reports how reading ended.
class WebSocketTest : public ::testing::Test {
 protected:
  explicit WebSocketTest(ServerOptions options = {}) : server_(router_.AsHandler(), std::move(options)) {
    router_.Get("/ws", [this](ResponseWriter& w, Request& r) {
      w.Header().Set("Sec-WebSocket-Protocol", "echo");
      auto ws = Upgrade(w, r);
      if (!ws) return;
      for (;;) {
        auto msg = (*ws)->Read();
        if (!msg) {
          ended_.set_value(msg.error().message);
          return;
        }
        auto sent = msg->binary ? (*ws)->WriteBinary(msg->data) : (*ws)->WriteText("echo: " + msg->data);
        if (!sent) return;
      }
    });
  }

  websocket::stream<tcp::socket> Connect() {
    websocket::stream<tcp::socket> ws(io_);
    ws.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), server_.Port()));
    AskForEcho(ws);
    return ws;
  }

  template <class Ws>
  static void AskForEcho(Ws& ws) {
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "echo"); }));
  }

  // The handshake answers the subprotocol, text and binary come back, and the handler's read
  // ends with the client's close.
  template <class Ws>
  void ExpectEchoesUntilTheClientCloses(Ws& ws) {
    websocket::response_type handshake;
    ws.handshake(handshake, "127.0.0.1", "/ws");
    EXPECT_EQ(handshake[beast::http::field::sec_websocket_protocol], "echo");

    ws.text(true);
    ws.write(net::buffer(std::string("hello")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_TRUE(ws.got_text());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo: hello");

    const std::string bytes("\x00\x01\xFF", 3);
    ws.binary(true);
    ws.write(net::buffer(bytes));
    buffer.clear();
    ws.read(buffer);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), bytes);

    ws.close(websocket::close_code::normal);
    auto ended = ended_.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(ended.get(), "websocket: close 1000");
  }

  template <class Ws>
  void ExpectServerShutdownEndsIt(Ws& ws) {
    ws.handshake("127.0.0.1", "/ws");
    // The handler is blocked reading; shutdown cancels its context, which closes the socket.
    auto result = server_.server().Shutdown(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100)));
    EXPECT_FALSE(result);
    auto ended = ended_.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    EXPECT_TRUE(ec);
  }

  net::io_context io_;
  std::promise<std::string> ended_;
  Router router_;
  test::TestServer server_;
};

TEST_F(WebSocketTest, EchoesTextAndBinaryUntilTheClientCloses) {
  auto ws = Connect();
  ExpectEchoesUntilTheClientCloses(ws);
}

TEST_F(WebSocketTest, PlainRequestToAWebSocketRouteAnswers400) {
  auto resp = orv::test::Get(server_.Url("/ws"));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "Bad Request\n");
}

TEST_F(WebSocketTest, ServerShutdownEndsAnOpenWebSocket) {
  auto ws = Connect();
  ExpectServerShutdownEndsIt(ws);
}

// The same server on a TLS listener. /chatter reads on the handler's thread while a second
// thread writes, both through the one TLS session, then closes with how much it heard.
class TlsWebSocketTest : public WebSocketTest {
 protected:
  using TlsWs = websocket::stream<net::ssl::stream<tcp::socket>>;
  static constexpr int kChatter = 128;

  TlsWebSocketTest() : WebSocketTest(TlsOptions()) {
    router_.Get("/chatter", [](ResponseWriter& w, Request& r) {
      auto upgraded = Upgrade(w, r);
      if (!upgraded) return;
      WebSocket& ws = **upgraded;
      std::thread writer([&ws] {
        for (int i = 0; i < kChatter; ++i)
          if (!ws.WriteBinary(Chatter(i))) return;
      });
      int heard = 0;
      for (auto msg = ws.Read(); msg && msg->binary && msg->data == Chatter(heard); msg = ws.Read())
        if (++heard == kChatter) break;
      writer.join();
      ws.Close(4000, "heard " + std::to_string(heard));
    });
  }

  static ServerOptions TlsOptions() {
    ServerOptions options;
    options.tls = test::SelfSignedContext();
    return options;
  }

  // Large enough that the writer stalls on a client that is not reading yet.
  static std::string Chatter(int i) { return std::to_string(i) + ":" + std::string((64 << 10) + i, char(i)); }

  // Trusts any certificate. Its reads and writes give up after a while, so a broken server
  // fails the test instead of hanging it.
  TlsWs ConnectTls() {
    TlsWs ws(io_, client_tls_);
    auto& socket = beast::get_lowest_layer(ws);
    socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), server_.Port()));
    timeval limit{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ws.next_layer().handshake(net::ssl::stream_base::client);
    AskForEcho(ws);
    return ws;
  }

  net::ssl::context client_tls_{net::ssl::context::tls_client};
};

TEST_F(TlsWebSocketTest, EchoesTextAndBinaryUntilTheClientCloses) {
  auto ws = ConnectTls();
  ExpectEchoesUntilTheClientCloses(ws);
}

TEST_F(TlsWebSocketTest, ServerShutdownEndsAnOpenWebSocket) {
  auto ws = ConnectTls();
  ExpectServerShutdownEndsIt(ws);
}

TEST_F(TlsWebSocketTest, ReadsOnOneThreadWhileAnotherWritesThenClosesWithAReason) {
  auto ws = ConnectTls();
  ws.handshake("127.0.0.1", "/chatter");
  // Everything goes out before anything is read: the server's writer blocks meanwhile, with
  // its reader still taking every message.
  ws.binary(true);
  for (int i = 0; i < kChatter; ++i) ws.write(net::buffer(Chatter(i)));
  beast::flat_buffer buffer;
  for (int i = 0; i < kChatter; ++i) {
    buffer.clear();
    ws.read(buffer);
    ASSERT_TRUE(ws.got_binary()) << i;
    ASSERT_EQ(beast::buffers_to_string(buffer.data()), Chatter(i)) << i;
  }
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws.reason().code, 4000);
  EXPECT_EQ(std::string(ws.reason().reason.c_str()), "heard " + std::to_string(kChatter));
}

}  // namespace
}  // namespace orv::http
