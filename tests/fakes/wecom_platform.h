#pragma once
// A stand-in for the WeCom smart-bot service on a loopback port: the bot socket ("/ws") and
// media downloads (any other path a test set).
//
// The socket answers every request frame with a reply under its request id: no "cmd",
// "errcode" 0 and "errmsg" "ok"; a send gets {"msgid"}, an upload init {"upload_id"}, an upload
// finish {"media_id"}. A test can refuse the subscription, fail a command's next replies, hold
// a command's replies back (and release them later), drop the socket, or push callbacks and raw
// text. Every frame the client sent is recorded, with the upgrade's "User-Agent".
//
// A media entry is served as given, or enciphered with AES-256-CBC under a Base64 key (IV: the
// key's first 16 bytes, PKCS#7 padding to 32 bytes), with or without "Content-Type" and
// "Content-Disposition".
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/json/json.h"
#include "support/wait.h"

namespace orv::fakes {

class WecomPlatform {
 public:
  struct Media {
    std::string bytes;
    std::string content_type;  // "" leaves the header out
    std::string disposition;   // "" leaves the header out
    std::string aes_key;       // Base64; "" serves the bytes plain
    int status = 200;
    std::string location;  // a redirect's target
  };

  WecomPlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake WeCom service: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~WecomPlatform() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    // Ending the server ends the socket's request, which closes it.
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string WsURL() const { return "ws://" + server_->BoundAddress() + "/ws"; }
  // The address of a media path ("/media/a.png", "/").
  std::string MediaURL(const std::string& path) const { return "http://" + server_->BoundAddress() + path; }

  // A 32-byte key in Base64, the form callbacks carry.
  static std::string NewAesKey() { return crypto::Base64Std(*crypto::RandomBytes(32)); }
  // The platform's enciphering of media bytes.
  static std::string Encipher(const std::string& bytes, const std::string& aes_key) {
    auto key = *crypto::DecodeBase64Std(aes_key);
    return *crypto::AesCbc(crypto::Cipher::kEncrypt, key, key.substr(0, 16), crypto::PadPkcs7(bytes, 32));
  }

  // ---- what the test sets ----

  // The subscription is answered with this code and text from now on (0: accepted).
  void RefuseSubscription(int errcode, std::string errmsg) {
    std::lock_guard lock(mu_);
    subscribe_code_ = errcode;
    subscribe_msg_ = std::move(errmsg);
  }
  // The next count replies to cmd carry this code and text.
  void FailNext(const std::string& cmd, int count, int errcode = 40001, std::string errmsg = "refused") {
    std::lock_guard lock(mu_);
    failures_[cmd] = {count, errcode, std::move(errmsg)};
  }
  // Replies to cmd are kept back until Release (or forever).
  void Hold(const std::string& cmd) {
    std::lock_guard lock(mu_);
    held_cmds_[cmd];
  }
  // Sends the replies kept back for cmd and stops holding it.
  void Release(const std::string& cmd) {
    std::lock_guard lock(mu_);
    auto it = held_cmds_.find(cmd);
    if (it == held_cmds_.end()) return;
    for (const auto& reply : it->second)
      if (socket_) (void)socket_->WriteText(json::Dump(reply));
    held_cmds_.erase(it);
  }
  // Closes the current socket.
  void Drop() {
    std::lock_guard lock(mu_);
    if (socket_) socket_->Close();
  }
  // A frame or any text on the current socket; false with no socket.
  bool Push(const Json& frame) { return PushText(json::Dump(frame)); }
  bool PushText(const std::string& text) {
    std::lock_guard lock(mu_);
    return socket_ && socket_->WriteText(text).has_value();
  }
  // An "aibot_msg_callback" with the body; its request id.
  std::string PushMessage(const Json& body) {
    std::string req_id = "callback_" + std::to_string(++pushes_);
    Push({{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", req_id}}}, {"body", body}});
    return req_id;
  }
  void SetMedia(const std::string& path, Media media) {
    std::lock_guard lock(mu_);
    media_[path] = std::move(media);
  }

  // ---- what the test reads ----

  // Every frame the client sent, in order, over every socket.
  std::vector<Json> Frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<Json> FramesOf(const std::string& cmd) const {
    std::vector<Json> out;
    for (auto& f : Frames())
      if (f.value("cmd", "") == cmd) out.push_back(f);
    return out;
  }
  int Sockets() const {
    std::lock_guard lock(mu_);
    return sockets_;
  }
  bool Live() const {
    std::lock_guard lock(mu_);
    return socket_ != nullptr;
  }
  std::string UserAgent() const {
    std::lock_guard lock(mu_);
    return user_agent_;
  }
  int MediaRequests() const {
    std::lock_guard lock(mu_);
    return media_requests_;
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return test::WaitUntil(pred, timeout);
  }

 private:
  struct Failure {
    int count = 0;
    int errcode = 0;
    std::string errmsg;
  };

  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/ws") return ServeSocket(w, r);
    ServeMedia(w, r);
  }

  void ServeMedia(http::ResponseWriter& w, http::Request& r) {
    std::optional<Media> media;
    {
      std::lock_guard lock(mu_);
      ++media_requests_;
      if (auto it = media_.find(r.path); it != media_.end()) media = it->second;
    }
    if (!media) {
      w.WriteHeader(404);
      return;
    }
    if (!media->content_type.empty()) w.Header().Set("Content-Type", media->content_type);
    if (!media->disposition.empty()) w.Header().Set("Content-Disposition", media->disposition);
    if (!media->location.empty()) w.Header().Set("Location", media->location);
    w.WriteHeader(media->status);
    w.Write(media->aes_key.empty() ? media->bytes : Encipher(media->bytes, media->aes_key));
  }

  Json Reply(const Json& frame) {
    const std::string cmd = frame.value("cmd", "");
    const std::string req_id = frame.contains("headers") ? frame["headers"].value("req_id", "") : "";
    Json reply = {{"headers", {{"req_id", req_id}}}, {"errcode", 0}, {"errmsg", "ok"}};
    if (cmd == "aibot_subscribe" && subscribe_code_ != 0) {
      reply["errcode"] = subscribe_code_;
      reply["errmsg"] = subscribe_msg_;
      return reply;
    }
    if (auto it = failures_.find(cmd); it != failures_.end() && it->second.count > 0) {
      --it->second.count;
      reply["errcode"] = it->second.errcode;
      reply["errmsg"] = it->second.errmsg;
      return reply;
    }
    const int n = ++answers_;
    if (cmd == "aibot_send_msg") reply["body"] = {{"msgid", "msg-" + std::to_string(n)}};
    if (cmd == "aibot_upload_media_init") reply["body"] = {{"upload_id", "upload-" + std::to_string(n)}};
    if (cmd == "aibot_upload_media_finish") reply["body"] = {{"media_id", "media-" + std::to_string(n)}};
    return reply;
  }

  void ServeSocket(http::ResponseWriter& w, http::Request& r) {
    const std::string agent = r.Header("User-Agent");
    auto upgraded = http::Upgrade(w, r);
    if (!upgraded) return;
    std::shared_ptr<http::WebSocket> ws(std::move(*upgraded));
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      ++sockets_;
      user_agent_ = agent;
      if (socket_) socket_->Close();
      socket_ = ws;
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
      Json reply = Reply(*frame);
      if (auto held = held_cmds_.find(frame->value("cmd", "")); held != held_cmds_.end()) {
        held->second.push_back(std::move(reply));
        continue;
      }
      (void)ws->WriteText(json::Dump(reply));
    }
    std::lock_guard lock(mu_);
    if (socket_ == ws) socket_.reset();
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> frames_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::vector<Json>> held_cmds_;
  std::map<std::string, Media> media_;
  int subscribe_code_ = 0;
  std::string subscribe_msg_;
  std::string user_agent_;
  bool closing_ = false;
  int sockets_ = 0;
  int answers_ = 0;
  int media_requests_ = 0;
  std::atomic<int> pushes_{0};
  std::shared_ptr<http::WebSocket> socket_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
