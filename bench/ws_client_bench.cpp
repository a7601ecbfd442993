// What the WebSocket client costs over TLS: 10,000 small messages from a local server, read
// by the client on the network kit's I/O threads and by a plain blocking Beast client, in
// turns in the same run. The server lives in a child process, so the CPU time measured (the
// process's) is the client's alone. Printed: the median CPU per run of each and their ratio.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/net/websocket.h"
#include "platform/net/ws_server.h"

namespace {

using namespace orv;
using namespace orv::net::test;

constexpr int kMessages = 10'000;
constexpr int kRounds = 7;
constexpr double kGoal = 1.5;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A small event, as a chat platform sends them.
std::string Payload(int i) {
  return R"({"type":"event","seq":)" + std::to_string(i) + R"(,"text":"a short message from someone"})";
}

[[noreturn]] void ServerProcess(const TestCertificate& cert, int port_out) {
  {
    WsServer server(2 * kRounds, [](ServerSide& side, int) {
      for (int i = 0; i < kMessages; ++i) side.Write(Payload(i));
      side.Read();  // until the client closes
    }, &cert);
    uint16_t port = server.Port();
    if (::write(port_out, &port, sizeof port) != sizeof port) _exit(1);
    ::close(port_out);
  }  // every connection served
  _exit(0);
}

bool PlainBeastClient(uint16_t port, const std::string& ca) {
  asio::io_context io;
  asio::ssl::context ssl(asio::ssl::context::tls_client);
  ssl.add_certificate_authority(asio::buffer(ca));
  ssl.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ssl);
  beast::error_code ec;
  tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("localhost", std::to_string(port)), ec);
  if (ec) return false;
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (ec) return false;
  ws.handshake("localhost:" + std::to_string(port), "/", ec);
  if (ec) return false;
  beast::flat_buffer buffer;
  for (int i = 0; i < kMessages; ++i) {
    ws.read(buffer, ec);
    if (ec) return false;
    buffer.consume(buffer.size());
  }
  ws.close(websocket::close_code::normal, ec);
  return true;
}

bool KitClient(net::IoThreads& io, uint16_t port, const std::string& ca) {
  net::ws::Options options;
  options.extra_ca_pem = ca;
  std::promise<void> all_in;
  int count = 0;
  net::ws::Handlers handlers;
  handlers.on_message = [&](net::ws::Message) {
    if (++count == kMessages) all_in.set_value();
  };
  std::promise<void> closed;
  handlers.on_closed = [&](const Error&) { closed.set_value(); };
  auto conn = net::ws::Connection::Dial(io, nullptr, "wss://localhost:" + std::to_string(port) + "/", options, handlers);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message.c_str());
    return false;
  }
  all_in.get_future().wait();
  (void)(*conn)->Close();
  closed.get_future().wait();
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TestCertificate cert = TestCertificate::Make();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ServerProcess(cert, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  uint16_t port = 0;
  if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) return 1;

  net::IoThreads io(1);
  std::vector<double> plain, kit;
  for (int round = 0; round < kRounds; ++round) {
    double start = CpuSeconds();
    if (!PlainBeastClient(port, cert.cert_pem)) return 1;
    plain.push_back(CpuSeconds() - start);
    start = CpuSeconds();
    if (!KitClient(io, port, cert.cert_pem)) return 1;
    kit.push_back(CpuSeconds() - start);
  }
  ::waitpid(child, nullptr, 0);

  double ratio = Median(kit) / Median(plain);
  std::printf("%d messages over TLS, median CPU of %d runs each\n", kMessages, kRounds);
  std::printf("plain Beast client: %8.2f ms\n", Median(plain) * 1e3);
  std::printf("network kit client: %8.2f ms\n", Median(kit) * 1e3);
  std::printf("ratio: %.2fx (goal: at most %.1fx): %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "missed");
  return 0;
}
