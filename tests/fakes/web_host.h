#pragma once
// Any web host a document could name, on a loopback port: it records every request and answers
// each with a small PNG picture (a style sheet for paths ending in ".css"). What a document
// conversion must never reach.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"

namespace orv::fakes {

class WebHost {
 public:
  WebHost() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake web host: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~WebHost() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  // "127.0.0.1:<port>".
  std::string Address() const { return server_->BoundAddress(); }
  std::string Port() const { return Address().substr(Address().rfind(':') + 1); }
  // "<method> <path>" of every request so far.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A 1x1 PNG picture.
  static std::string Picture() {
    return *crypto::DecodeBase64Std(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r.method + " " + r.path);
    }
    const bool sheet = r.path.ends_with(".css");
    w.Header().Set("Content-Type", sheet ? "text/css" : "image/png");
    w.WriteHeader(200);
    w.Write(sheet ? std::string("body { color: red }") : Picture());
  }

  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
