#pragma once
// A WebSocket server for the client's tests, on Beast's blocking calls: plain or TLS (a
// certificate made on the spot for "localhost"), one thread per connection running the
// test's script against it.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orv::net::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A self-signed certificate for "localhost" and its key, as PEM.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;

  static TestCertificate Make() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    TestCertificate out{Pem([&](BIO* b) { PEM_write_bio_X509(b, cert); }),
                        Pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  template <typename F>
  static std::string Pem(F write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
  }
};

// The server's side of one connection, as the test scripts it. Failures end the script
// quietly (the client is what the tests watch).
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual bool Accept() = 0;                       // the TLS handshake and the upgrade
  virtual std::string Read() = 0;                  // the next message; empty once it failed
  virtual void Write(const std::string& data, bool binary = false) = 0;
  virtual void WriteFragments(const std::vector<std::string>& parts) = 0;
  virtual void Ping(const std::string& payload) = 0;
  virtual void Drop() = 0;                         // closes the socket without the handshake
  // The close handshake started here; true once the client answered and let go.
  virtual bool Close(uint16_t code, const std::string& reason) = 0;
  std::string last_pong;                           // the payload of the last pong read
  std::string close_reason;                        // "code reason" of the client's close
};

template <class Next>
class ServerStream final : public ServerSide {
 public:
  template <class... Args>
  explicit ServerStream(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  bool Accept() override {
    beast::error_code ec;
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws_.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return false;
    }
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) last_pong = std::string(payload);
    });
    ws_.accept(ec);
    return !ec;
  }
  std::string Read() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec == websocket::error::closed)
      close_reason = std::to_string(ws_.reason().code) + " " + std::string(ws_.reason().reason.c_str());
    return ec ? "" : beast::buffers_to_string(buffer.data());
  }
  void Write(const std::string& data, bool binary) override {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data), ec);
  }
  void WriteFragments(const std::vector<std::string>& parts) override {
    beast::error_code ec;
    ws_.text(true);
    for (size_t i = 0; i < parts.size(); ++i) ws_.write_some(i + 1 == parts.size(), asio::buffer(parts[i]), ec);
  }
  void Ping(const std::string& payload) override {
    beast::error_code ec;
    ws_.ping(websocket::ping_data(payload.c_str()), ec);
  }
  bool Close(uint16_t code, const std::string& reason) override {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
    return !ec;
  }
  void Drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Next> ws_;
};

class WsServer {
 public:
  using Script = std::function<void(ServerSide&, int connection_no)>;

  // Serves `connections` connections one after another, each with the script; TLS when a
  // certificate is given.
  WsServer(int connections, Script script, const TestCertificate* cert = nullptr)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (cert) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(asio::buffer(cert->cert_pem));
      ssl_->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    thread_ = std::thread([this, connections, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(io_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        std::unique_ptr<ServerSide> side;
        if (ssl_) side = std::make_unique<ServerStream<beast::ssl_stream<tcp::socket>>>(std::move(socket), *ssl_);
        else side = std::make_unique<ServerStream<tcp::socket>>(std::move(socket));
        if (side->Accept()) script(*side, i);
      }
    });
  }
  ~WsServer() { thread_.join(); }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  std::thread thread_;
};

}  // namespace orv::net::test
