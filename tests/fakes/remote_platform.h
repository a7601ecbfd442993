#pragma once
// A stand-in for the remote platform on a loopback port: its current-user route answers 200
// for the bearer tokens it was told to accept and 401 for any other. The AI key route
// (GET /api/agent/newapi/syncdata) and the voice credential route
// (GET /api/agent/voice/client-credentials) give the answer set with Answer, 404 until then.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/http/server.h"

namespace orv::fakes {

class RemotePlatform {
 public:
  RemotePlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake remote platform: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~RemotePlatform() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL() const { return "http://" + server_->BoundAddress(); }
  void Accept(const std::string& token) {
    std::lock_guard lock(mu_);
    accepted_.insert(token);
  }
  void Refuse(const std::string& token) {
    std::lock_guard lock(mu_);
    accepted_.erase(token);
  }
  // The Authorization headers received, in order.
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // What a route answers from now on (the current-user route keeps its own rule).
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = Canned{status, std::move(body)};
  }
  // Requests received for a path, whatever they were answered.
  int Count(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Canned {
    int status = 404;
    std::string body = R"({"detail":"Not Found"})";
  };

  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string auth = r.Header("Authorization");
    bool ok = false;
    std::optional<Canned> canned;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(auth);
      ++counts_[r.path];
      ok = r.method == "GET" && r.path == "/api/auth/me" && auth.rfind("Bearer ", 0) == 0 &&
           accepted_.count(auth.substr(7)) > 0;
      if (r.method == "GET" && (r.path == "/api/agent/newapi/syncdata" || r.path == "/api/agent/voice/client-credentials"))
        canned = answers_[r.path];
    }
    w.Header().Set("Content-Type", "application/json");
    if (canned) {
      w.WriteHeader(canned->status);
      w.Write(canned->body);
      return;
    }
    w.WriteHeader(ok ? 200 : 401);
    w.Write(ok ? R"({"id":1,"username":"remote"})" : R"({"detail":"Invalid token"})");
  }

  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  std::vector<std::string> seen_;
  std::map<std::string, Canned> answers_;
  std::map<std::string, int> counts_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
