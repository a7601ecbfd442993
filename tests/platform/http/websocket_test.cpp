#include "platform/http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <future>

#include "http_fixture.h"
#include "platform/http/router.h"
#include "support/test_support.h"

namespace orv::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Echoes every message back with its kind until the peer closes; reports how reading ended.
class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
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
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "echo"); }));
    return ws;
  }

  net::io_context io_;
  std::promise<std::string> ended_;
  Router router_;
  test::TestServer server_{router_.AsHandler()};
};

TEST_F(WebSocketTest, EchoesTextAndBinaryUntilTheClientCloses) {
  auto ws = Connect();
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

TEST_F(WebSocketTest, PlainRequestToAWebSocketRouteAnswers400) {
  auto resp = orv::test::Get(server_.Url("/ws"));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, "Bad Request\n");
}

TEST_F(WebSocketTest, ServerShutdownEndsAnOpenWebSocket) {
  auto ws = Connect();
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

}  // namespace
}  // namespace orv::http
