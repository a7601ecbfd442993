#pragma once
// A stand-in for the remote platform on a loopback port: its current-user route answers 200
// for the bearer tokens it was told to accept and 401 for any other.
#include <gtest/gtest.h>

#include <atomic>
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

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    const std::string auth = r.Header("Authorization");
    bool ok = false;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(auth);
      ok = r.method == "GET" && r.path == "/api/auth/me" && auth.rfind("Bearer ", 0) == 0 &&
           accepted_.count(auth.substr(7)) > 0;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(ok ? 200 : 401);
    w.Write(ok ? R"({"id":1,"username":"remote"})" : R"({"detail":"Invalid token"})");
  }

  mutable std::mutex mu_;
  std::set<std::string> accepted_;
  std::vector<std::string> seen_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
