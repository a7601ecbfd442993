// The yardstick of the server's start: a plain Beast server that answers every request with
// {"status":"ok"} on 127.0.0.1:<port>, one connection at a time, until it is stopped.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  net::io_context io;
  tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket);
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    for (;;) {
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) break;
      http::response<http::string_body> answer(http::status::ok, request.version());
      answer.set(http::field::content_type, "text/plain; charset=utf-8");
      answer.body() = R"({"status":"ok"})";
      answer.keep_alive(request.keep_alive());
      answer.prepare_payload();
      http::write(socket, answer, ec);
      if (ec || !answer.keep_alive()) break;
    }
  }
}
