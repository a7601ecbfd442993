#pragma once
// A stand-in for a local chat relay's event stream on a loopback port. Each GET plays the next
// scripted answer: an event stream written piece by piece (then held open until the client
// leaves, or closed), a refusal with a body, or a redirect. Once the queue is empty the last
// script played answers again. Every request is recorded with its headers and its time.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server.h"

namespace orv::fakes {

class RelayScript {
 public:
  static RelayScript Stream() { return RelayScript(200); }
  static RelayScript Refuse(int status, std::string body) {
    RelayScript s(status);
    s.pieces_.push_back({std::move(body), {}});
    return s;
  }
  static RelayScript Redirect(std::string location) {
    RelayScript s(302);
    s.location_ = std::move(location);
    return s;
  }

  // Bytes written as they are, then flushed.
  RelayScript& Raw(std::string bytes) {
    pieces_.push_back({std::move(bytes), {}});
    return *this;
  }
  RelayScript& Pause(std::chrono::milliseconds pause) {
    pieces_.push_back({"", pause});
    return *this;
  }
  // Keeps the stream open after the last piece until the client leaves.
  RelayScript& HoldOpen() {
    hold_open_ = true;
    return *this;
  }

 private:
  friend class RelayServer;
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  explicit RelayScript(int status) : status_(status) {}

  int status_;
  std::string location_;
  bool hold_open_ = false;
  std::vector<Piece> pieces_;
};

class RelayServer {
 public:
  struct Received {
    std::string path;
    http::Headers headers;
    std::chrono::steady_clock::time_point at;
  };

  RelayServer() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake relay: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~RelayServer() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL(const std::string& path = "/api/v1/push/messages") const {
    return "http://" + server_->BoundAddress() + path;
  }

  void Play(RelayScript script) {
    std::lock_guard lock(mu_);
    scripts_.push_back(std::move(script));
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t RequestCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Streams open right now.
  int OpenStreams() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::optional<RelayScript> script;
    {
      std::lock_guard lock(mu_);
      received_.push_back({r.path, r.headers, std::chrono::steady_clock::now()});
      if (!scripts_.empty()) {
        last_ = std::move(scripts_.front());
        scripts_.pop_front();
      }
      script = last_;
    }
    if (!script) {
      w.WriteHeader(503);
      return;
    }
    if (!script->location_.empty()) w.Header().Set("Location", script->location_);
    w.Header().Set("Content-Type", script->status_ == 200 ? "text/event-stream" : "text/plain");
    w.WriteHeader(script->status_);
    Count(+1);
    for (const auto& piece : script->pieces_) {
      if (piece.pause.count() > 0) {
        if (r.ctx->WaitFor(piece.pause)) return Count(-1);
        continue;
      }
      if (!w.Write(piece.bytes) || !w.Flush()) return Count(-1);
    }
    if (script->hold_open_) r.ctx->Wait();
    Count(-1);
  }

  void Count(int delta) {
    std::lock_guard lock(mu_);
    open_ += delta;
  }

  mutable std::mutex mu_;
  std::deque<RelayScript> scripts_;
  std::optional<RelayScript> last_;
  std::vector<Received> received_;
  int open_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
