#pragma once
// A fake LAN node: a certificate of its own, "/v1" served over TLS on 127.0.0.1, and calls to
// another node's peer port with its certificate as client certificate.
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/lan/identity.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/tls.h"
#include "platform/httpclient/httpclient.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"
#include "platform/json/json.h"

namespace orv::test {

class FakeLanPeer {
 public:
  struct Options {
    bool tls12_only = false;  // a server that speaks nothing newer than TLS 1.2
  };

  // How the fake serves one file of "/v1/files/{conversation}/{message}?path=...".
  enum class Serve {
    kRanges,      // 206 for "bytes=N-", else 200
    kWhole,       // 200 with the whole file, whatever was asked
    kExtraBytes,  // the file and then more bytes than it has
    kStall,       // half the file, then nothing until the fake goes away
  };
  struct File {
    std::string bytes;
    Serve serve = Serve::kRanges;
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
    // The conversation routes: what arrives is kept, and answered as a node answers it.
    for (const char* path : {"/v1/conversations/snapshot", "/v1/events/push", "/v1/files/progress"})
      router_.Post(path, [this, path](http::ResponseWriter& w, http::Request& r) {
        Record(r);
        {
          std::lock_guard lock(mu_);
          posts_[path].push_back(json::Parse(r.body).value_or(Json()));
        }
        w.Header().Set("Content-Type", "application/json");
        w.Write("{\"success\":true}");
      });
    // Its person's picture and its AI members' pictures: one picture for all.
    for (const char* path : {"/v1/profile/avatar", "/v1/profile/assets"})
      router_.Get(path, [this](http::ResponseWriter& w, http::Request& r) {
        Record(r);
        std::lock_guard lock(mu_);
        if (avatar_type_.empty()) return http::NotFound(w);
        w.Header().Set("Content-Type", avatar_type_);
        w.Write(avatar_);
      });
    router_.Post("/v1/events/sync", [this](http::ResponseWriter& w, http::Request& r) {
      Record(r);
      std::lock_guard lock(mu_);
      posts_["/v1/events/sync"].push_back(json::Parse(r.body).value_or(Json()));
      w.Header().Set("Content-Type", "application/json");
      w.Write(json::Dump(Json{{"events", sync_events_}}));
    });
    router_.Get("/v1/files/{conversation_id}/{message_id}", [this](http::ResponseWriter& w, http::Request& r) {
      Record(r);
      File file;
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(r.Header("Range"));
        auto it = files_.find(r.Query("path"));
        if (it == files_.end()) return http::NotFound(w);
        file = it->second;
      }
      ServeOne(w, r, file);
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
  ~FakeLanPeer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    released_.notify_all();
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(3)));
  }

  void AddFile(const std::string& path, File file) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(file);
  }
  // What the picture routes answer (an empty type: 404).
  void SetAvatar(std::string content_type, std::string bytes) {
    std::lock_guard lock(mu_);
    avatar_type_ = std::move(content_type);
    avatar_ = std::move(bytes);
  }
  // What "/v1/events/sync" answers.
  void SetSyncEvents(Json events) {
    std::lock_guard lock(mu_);
    sync_events_ = std::move(events);
  }
  // The bodies posted to a route, in order.
  std::vector<Json> Posts(const std::string& path) {
    std::lock_guard lock(mu_);
    return posts_[path];
  }
  // The "Range" headers of the file requests, in order ("" for none).
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

  // An event of this fake's as a node records it, signed with its key.
  Json SignedEvent(Json event) const {
    Json canonical = Json::object();
    for (auto key : {"event_id", "conversation_id", "sender_node_id", "sender_sequence", "logical_time", "kind", "payload"})
      canonical[key] = event.contains(key) ? event[key] : Json();
    auto signature = crypto::SignSha256(cert_.key_pem, json::Dump(json::SortedKeys(canonical)));
    event["origin_certificate"] = cert_.cert_pem;
    event["signature"] = crypto::Base64Std(signature.value_or(""));
    return event;
  }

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
  void ServeOne(http::ResponseWriter& w, const http::Request& r, const File& file) {
    size_t from = 0;
    const std::string range = r.Header("Range");
    if (file.serve == Serve::kRanges && range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
    if (from > file.bytes.size()) from = file.bytes.size();
    w.Header().Set("Content-Type", "application/octet-stream");
    if (from > 0) {
      w.Header().Set("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(file.bytes.size() - 1) +
                                          "/" + std::to_string(file.bytes.size()));
      w.WriteHeader(206);
    } else {
      w.WriteHeader(200);
    }
    std::string body = file.bytes.substr(from);
    if (file.serve == Serve::kExtraBytes) body += "and more";
    if (file.serve != Serve::kStall) {
      w.Write(body);
      return;
    }
    w.Write(body.substr(0, body.size() / 2));
    w.Flush();
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return closing_; });
  }

  void Record(const http::Request& r) {
    std::lock_guard lock(mu_);
    callers_.push_back(r.peer_cert_sha256);
  }

  lan::GeneratedCertificate cert_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  std::vector<std::string> callers_;
  std::map<std::string, std::vector<Json>> posts_;
  std::map<std::string, File> files_;
  std::vector<std::string> ranges_;
  Json sync_events_ = Json::array();
  std::string avatar_type_, avatar_;
};

}  // namespace orv::test
