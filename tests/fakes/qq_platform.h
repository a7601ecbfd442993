#pragma once
// A stand-in for the QQ bot platform on a loopback port: the app access-token endpoint, the
// OpenAPI ("/gateway", messages, stream messages, file uploads) and the gateway socket.
//
// The socket says hello, answers identify with READY and resume with RESUMED (unless told to
// stay silent), heartbeats with {"op": 11}, and sends op 7, op 9 or chat events when the test
// asks. A REST call answers {"id", "timestamp"} (an upload {"file_info"}), or the status a
// test set for its path. Every request and every frame the client sent is recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/json/json.h"
#include "support/wait.h"

namespace orv::fakes {

class QQPlatform {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string authorization;
    std::string user_agent;
    Json body;  // null when the body was empty or no JSON
  };

  QQPlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake QQ platform: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~QQPlatform() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // Ending the server ends the sockets' requests, which closes them.
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // ---- what the test sets ----

  // The "expires_in" of the token answers (a number or a text).
  void SetExpiresIn(Json value) {
    std::lock_guard lock(mu_);
    expires_in_ = std::move(value);
  }
  // Identify and resume get no answer (a connection that never becomes ready).
  void StaySilent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
  }
  // Calls whose path ends with suffix answer this status and body from now on.
  void FailPath(const std::string& suffix, int status, std::string body = R"({"message":"refused"})") {
    std::lock_guard lock(mu_);
    failures_[suffix] = {status, std::move(body)};
  }
  void ClearFailures() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }

  // A frame on the current socket: op 7 or 9, or a dispatch of a chat event with the next
  // sequence number. False with no socket.
  bool SendOp(int op) { return Send({{"op", op}, {"d", nullptr}}); }
  bool Push(const std::string& type, Json d) {
    std::lock_guard lock(mu_);
    return SendLocked({{"op", 0}, {"s", ++seq_}, {"t", type}, {"d", std::move(d)}});
  }

  // ---- what the test reads ----

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& suffix) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.path.ends_with(suffix)) out.push_back(c);
    return out;
  }
  // Every frame the client sent, in order, over every socket.
  std::vector<Json> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<Json> FramesWithOp(int op) const {
    std::vector<Json> out;
    for (auto& f : Frames())
      if (f.value("op", -1) == op) out.push_back(f);
    return out;
  }
  int Sockets() const {
    std::lock_guard lock(mu_);
    return sockets_;
  }
  int64_t Seq() const {
    std::lock_guard lock(mu_);
    return seq_;
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return test::WaitUntil(pred, timeout);
  }

 private:
  struct Canned {
    int status = 200;
    std::string body;
  };

  bool Send(const Json& frame) {
    std::lock_guard lock(mu_);
    return SendLocked(frame);
  }
  bool SendLocked(const Json& frame) {
    if (!socket_) return false;
    return socket_->WriteText(json::Dump(frame)).has_value();
  }

  void Record(const http::Request& r) {
    Call call{r.method, r.path, r.Header("Authorization"), r.Header("User-Agent"), nullptr};
    if (auto parsed = json::Parse(r.body)) call.body = std::move(*parsed);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/ws") return ServeSocket(w, r);
    Record(r);
    std::optional<Canned> failure;
    Json expires_in;
    int64_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& [suffix, canned] : failures_)
        if (r.path.ends_with(suffix)) failure = canned;
      expires_in = expires_in_;
      n = ++answers_;
    }
    w.Header().Set("Content-Type", "application/json");
    if (failure) {
      w.WriteHeader(failure->status);
      w.Write(failure->body);
      return;
    }
    Json answer;
    if (r.method == "POST" && r.path == "/app/getAppAccessToken") {
      answer = {{"access_token", "token-" + std::to_string(n)}, {"expires_in", expires_in}};
    } else if (r.method == "GET" && r.path == "/gateway") {
      answer = {{"url", "ws://" + server_->BoundAddress() + "/ws"}};
    } else if (r.method == "POST" && r.path.ends_with("/files")) {
      answer = {{"file_info", "file-info-" + std::to_string(n)}, {"ttl", 0}};
    } else if (r.method == "POST" && (r.path.ends_with("/messages") || r.path.ends_with("/stream_messages"))) {
      answer = {{"id", "msg-" + std::to_string(n)}, {"timestamp", "2025-01-01T00:00:00+08:00"}};
    } else {
      w.WriteHeader(404);
      w.Write(R"({"message":"no such route"})");
      return;
    }
    w.WriteHeader(200);
    w.Write(json::Dump(answer));
  }

  void ServeSocket(http::ResponseWriter& w, http::Request& r) {
    auto upgraded = http::Upgrade(w, r);
    if (!upgraded) return;
    std::shared_ptr<http::WebSocket> ws(std::move(*upgraded));
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      ++sockets_;
      if (socket_) socket_->Close();
      socket_ = ws;
      (void)ws->WriteText(json::Dump(Json{{"op", 10}, {"d", {{"heartbeat_interval", 200}}}}));
      cv_.notify_all();
    }
    while (true) {
      auto message = ws->Read();
      if (!message) break;
      auto frame = json::Parse(message->data);
      if (!frame) continue;
      std::lock_guard lock(mu_);
      frames_.push_back(*frame);
      cv_.notify_all();
      const int op = frame->value("op", -1);
      if (op == 1) {
        (void)ws->WriteText(R"({"op":11})");
      } else if (op == 2 && !silent_) {
        (void)ws->WriteText(json::Dump(
            Json{{"op", 0}, {"s", ++seq_}, {"t", "READY"}, {"d", {{"session_id", "gateway-session-1"}}}}));
      } else if (op == 6 && !silent_) {
        (void)ws->WriteText(json::Dump(Json{{"op", 0}, {"s", ++seq_}, {"t", "RESUMED"}, {"d", ""}}));
      }
    }
    std::lock_guard lock(mu_);
    if (socket_ == ws) socket_.reset();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<Json> frames_;
  std::map<std::string, Canned> failures_;
  Json expires_in_ = 7200;
  bool silent_ = false;
  bool closing_ = false;
  int sockets_ = 0;
  int64_t seq_ = 0;
  int64_t answers_ = 0;
  std::shared_ptr<http::WebSocket> socket_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
