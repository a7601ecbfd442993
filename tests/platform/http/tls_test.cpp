// The same server over TLS, with a certificate made for the test.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "tls_fixture.h"

namespace orv::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Both tests start a server whose options carry a self-signed TLS context and talk to it over
// loopback with a blocking Beast client. The client connects TCP first, then does the TLS
// handshake, and only then sends HTTP. These calls use the throwing overloads, so a connection
// that breaks ends the test with an exception.
TEST(ServerTls, ServesKeptAliveRequestsAndStreamsOverTls) {
  ServerOptions options;
  options.tls = test::SelfSignedContext();
  test::TestServer server(
      [](ResponseWriter& w, Request& r) {
        w.Write("hello " + r.path);
        if (r.path == "/stream") {
          w.Flush();
          w.Write(" again");
        }
      },
      options);

  net::io_context io;
  net::ssl::context client_ctx(net::ssl::context::tls_client);
  // The certificate is self-signed, so no trusted root would vouch for it.
  client_ctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<tcp::socket> stream(io, client_ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), server.Port()));
  stream.handshake(net::ssl::stream_base::client);

  // Declared outside the loop because a read may take in bytes beyond the current response, and
  // the next read on this connection must start with them.
  boost::beast::flat_buffer buffer;
  for (std::string path : {"/one", "/stream", "/two"}) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, path, 11};
    req.set(bhttp::field::host, "localhost");
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> resp;
    bhttp::read(stream, buffer, resp);
    EXPECT_EQ(resp.result_int(), 200) << path;
    // The string body joins what was written on both sides of the flush, so /stream yields "hello
    // /stream again".
    EXPECT_EQ(resp.body(), "hello " + path + (path == "/stream" ? " again" : "")) << path;
    EXPECT_TRUE(resp.keep_alive()) << path;
  }
}

TEST(ServerTls, PlainTextOnTheTlsPortEndsOnlyThatConnection) {
  ServerOptions options;
  options.tls = test::SelfSignedContext();
  test::TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  test::RawClient plain(server.Port());
  ASSERT_TRUE(plain.Send(test::Get("/")));
  // The request's bytes are no TLS handshake, so no HTTP response comes back.
  EXPECT_FALSE(plain.ReadResponse());

  // A proper TLS client afterwards shows that the listener outlived the failed connection.
  net::io_context io;
  net::ssl::context client_ctx(net::ssl::context::tls_client);
  net::ssl::stream<tcp::socket> stream(io, client_ctx);
  stream.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), server.Port()));
  stream.handshake(net::ssl::stream_base::client);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/", 11};
  req.set(bhttp::field::host, "localhost");
  bhttp::write(stream, req);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> resp;
  bhttp::read(stream, buffer, resp);
  EXPECT_EQ(resp.body(), "ok");
}

}  // namespace
}  // namespace orv::http
