#pragma once
// A fake LAN node: a certificate of its own, "/v1" served over TLS on 127.0.0.1, and calls to
// another node's peer port with its certificate as client certificate.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/lan/identity.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::test {

class FakeLanPeer {
 public:
  struct Options {
    bool tls12_only = false;  // a server that speaks nothing newer than TLS 1.2
  };

  FakeLanPeer() : FakeLanPeer(Options{}) {}
  explicit FakeLanPeer(Options options) {
    auto made = lan::GenerateCertificate();
    if (!made) throw std::runtime_error(made.error().message);
    cert_ = *made;
    router_.Get("/v1/hello", [this](http::ResponseWriter& w, http::Request& r) {
      Record(r);
      w.Header().Set("Content-Type", "application/json");
      w.Write(json::Dump(Json{{"node_id", cert_.node_id}, {"display_name", "Fake"}, {"device_name", "fake-box"},
                              {"avatar_url", ""}, {"port", port()}}));
    });
    router_.Post("/v1/pair/request", [this](http::ResponseWriter& w, http::Request& r) {
      Record(r);
      w.WriteHeader(202);
      w.Write("{\"accepted\":true}");
    });
    auto tls = http::MakeServerTls({.cert_pem = cert_.cert_pem,
                                    .key_pem = cert_.key_pem,
                                    .tls13_only = !options.tls12_only,
                                    .request_client_certificate = true});
    if (!tls) throw std::runtime_error(tls.error().message);
    if (options.tls12_only) SSL_CTX_set_max_proto_version((*tls)->native_handle(), TLS1_2_VERSION);
    http::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.tls = *tls;
    server_ = std::make_unique<http::Server>(so, router_.AsHandler());
    if (!server_->Listen()) throw std::runtime_error("fake peer cannot listen");
    server_->ServeInBackground();
  }
  ~FakeLanPeer() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(3))); }

  const std::string& node_id() const { return cert_.node_id; }
  int port() const { return server_->Port(); }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }

  // The client certificates the fake's handlers saw, in order.
  std::vector<std::string> Callers() {
    std::lock_guard lock(mu_);
    return callers_;
  }

  // A call to another node's peer port: with this fake's certificate (or none), pinned to the
  // node id the other node should have.
  Result<httpclient::Response> Call(const std::string& method, const std::string& url, const std::string& pin,
                                    std::string body = "", bool with_certificate = true,
                                    httpclient::HeaderList headers = {}) {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers = std::move(headers);
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (with_certificate) {
      req.client_cert_pem = cert_.cert_pem;
      req.client_key_pem = cert_.key_pem;
    }
    req.pin_server_certificate = true;
    req.server_sha256 = pin;
    req.tls13_only = true;
    req.timeout = std::chrono::seconds(10);
    return httpclient::Do(req);
  }

  // This fake's pair payload, as its peer port at `port` would send it.
  Json PairPayload() const {
    return Json{{"node_id", cert_.node_id}, {"display_name", "Fake"}, {"device_name", "fake-box"}, {"avatar_url", ""},
                {"port", port()}};
  }

 private:
  void Record(const http::Request& r) {
    std::lock_guard lock(mu_);
    callers_.push_back(r.peer_cert_sha256);
  }

  lan::GeneratedCertificate cert_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<std::string> callers_;
};

}  // namespace orv::test
