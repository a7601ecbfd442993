#pragma once
// A stand-in for the Weixin iLink bot API and its media CDN on a loopback port.
//
// iLink (paths under "/ilink/bot/"): the QR code, the QR status (a queue of scripted answers;
// "wait" once it is empty; a query may be held), the start and stop notices, the long poll,
// "sendmessage" and "getuploadurl". The long poll holds until a message is queued or the hold
// time passes, and then answers {"ret": 0, "msgs": [...], "get_updates_buf": cursor} (the old
// cursor when nothing came); a token other than the one linked answers
// {"ret": -14, "errcode": -14}. Scripted answers (a status and a body) can be queued per path.
// The CDN ("/upload") answers 200 with "x-encrypted-param", or the statuses queued for it.
// Every request is recorded with its query, headers and body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "support/wait.h"

namespace orv::fakes {

class WeixinPlatform {
 public:
  struct Call {
    std::string method;
    std::string path;   // without the query
    std::string query;  // as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as sent
    Json json;         // the body decoded, or null

    std::string Header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (str::EqualFold(k, name)) return v;
      return "";
    }
    bool HasHeader(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (str::EqualFold(k, name)) return true;
      return false;
    }
  };
  struct Canned {
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
  };

  static constexpr const char* kToken = "bot-token-1";

  WeixinPlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake Weixin platform: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~WeixinPlatform() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string URL() const { return "http://" + server_->BoundAddress(); }
  std::string HostPort() const { return server_->BoundAddress(); }

  // ---- what the test sets ----

  // The bot token the linked calls must carry (kToken unless set).
  void SetToken(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  // The next QR status answers, in order (each a whole answer object).
  void QueueStatus(Json answer) {
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(answer));
  }
  // Status queries wait until Release (or the fake ends) before they answer.
  void HoldStatus(bool hold) {
    std::lock_guard lock(mu_);
    hold_status_ = hold;
    cv_.notify_all();
  }
  // A message for the next long poll; the cursor it answers becomes next_cursor when given.
  void QueueMessage(Json message, std::string next_cursor = "") {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    if (!next_cursor.empty()) cursor_ = std::move(next_cursor);
    cv_.notify_all();
  }
  void SetCursor(std::string cursor) {
    std::lock_guard lock(mu_);
    cursor_ = std::move(cursor);
  }
  // How long a long poll with nothing to give waits before it answers.
  void SetPollHold(std::chrono::milliseconds hold) {
    std::lock_guard lock(mu_);
    poll_hold_ = hold;
  }
  // The next answers of a path ("/ilink/bot/getupdates", "/upload", ...), in order.
  void Queue(const std::string& path, Canned canned) {
    std::lock_guard lock(mu_);
    canned_[path].push_back(std::move(canned));
  }
  // What "getuploadurl" answers while nothing is queued for it.
  void SetUploadAnswer(Json answer) {
    std::lock_guard lock(mu_);
    upload_answer_ = std::move(answer);
  }

  // ---- what the test reads ----

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& path) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    return test::WaitUntil(pred, timeout);
  }

 private:
  void Record(const http::Request& r) {
    Call call{r.method, r.path, r.raw_query, r.headers.All(), r.body, nullptr};
    if (auto parsed = json::Parse(r.body)) call.json = std::move(*parsed);
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  static void Answer(http::ResponseWriter& w, int status, const Json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(json::Dump(body));
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    Record(r);
    std::optional<Canned> canned;
    {
      std::lock_guard lock(mu_);
      if (auto it = canned_.find(r.path); it != canned_.end() && !it->second.empty()) {
        canned = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (canned) {
      for (auto& [k, v] : canned->headers) w.Header().Set(k, v);
      if (!canned->headers.contains("Content-Type")) w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(canned->status);
      w.Write(canned->body);
      return;
    }
    const std::string token = r.Header("Authorization");
    std::string linked;
    {
      std::lock_guard lock(mu_);
      linked = "Bearer " + token_;
    }
    if (r.path == "/ilink/bot/get_bot_qrcode") {
      int n = ++qr_count_;
      return Answer(w, 200, {{"ret", 0}, {"qrcode", "qr-" + std::to_string(n)},
                             {"qrcode_img_content", "https://qr.example/" + std::to_string(n)}});
    }
    if (r.path == "/ilink/bot/get_qrcode_status") return ServeStatus(w);
    if (r.path.starts_with("/ilink/bot/") && r.method == "POST" && token != linked)
      return Answer(w, 200, {{"ret", -14}, {"errcode", -14}, {"errmsg", "session timeout"}});
    if (r.path == "/ilink/bot/msg/notifystart" || r.path == "/ilink/bot/msg/notifystop" ||
        r.path == "/ilink/bot/sendmessage")
      return Answer(w, 200, {{"ret", 0}});
    if (r.path == "/ilink/bot/getupdates") return ServePoll(w, r);
    if (r.path == "/ilink/bot/getuploadurl") {
      std::lock_guard lock(mu_);
      Json answer = upload_answer_;
      if (answer.is_null()) answer = {{"ret", 0}, {"upload_param", "up param/" + std::to_string(++uploads_)}};
      return Answer(w, 200, answer);
    }
    if (r.path == "/upload" || r.path == "/c2c/upload" || r.path == "/full/upload") {
      w.Header().Set("x-encrypted-param", "download-" + std::to_string(++cdn_count_));
      w.WriteHeader(200);
      return;
    }
    Answer(w, 404, {{"errmsg", "no such route"}});
  }

  void ServeStatus(http::ResponseWriter& w) {
    Json answer;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !hold_status_ || closing_; });
      if (!statuses_.empty()) {
        answer = std::move(statuses_.front());
        statuses_.pop_front();
      } else {
        answer = {{"ret", 0}, {"status", "wait"}};
      }
    }
    Answer(w, 200, answer);
  }

  void ServePoll(http::ResponseWriter& w, http::Request& r) {
    Json msgs = Json::array();
    std::string cursor;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, poll_hold_, [&] { return !messages_.empty() || closing_ || r.ctx->Done(); });
      for (auto& m : messages_) msgs.push_back(std::move(m));
      messages_.clear();
      cursor = cursor_;
    }
    Answer(w, 200, {{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", cursor}, {"longpolling_timeout_ms", 35000}});
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<Call> calls_;
  std::deque<Json> statuses_;
  bool hold_status_ = false;
  std::deque<Json> messages_;
  std::string cursor_ = "cursor-0";
  std::string token_ = kToken;
  std::chrono::milliseconds poll_hold_{200};
  std::map<std::string, std::deque<Canned>> canned_;
  Json upload_answer_;
  std::atomic<int> qr_count_{0};
  int uploads_ = 0;
  std::atomic<int> cdn_count_{0};
};

}  // namespace orv::fakes
