#pragma once
// A stand-in for the Feishu open platform on a loopback port: the tenant-token endpoint, the
// document create and the permission members, the messaging routes of the bot (messages, card
// entities, bot, user, chat, member and history look-ups, uploads, resource downloads) and the
// event long connection (its endpoint, the WebSocket upgrade and its protobuf frames), each
// with the platform's JSON. Every request is recorded (method, raw path, query, headers, body);
// a test scripts the answer of a method and path (status, body, extra headers such as a
// redirect's Location) in place of the default, for good or for the next calls only, and can
// make a path's answers wait. Any other path answers {"code": 0, "data": {}, "msg": "success"}.
//
// The long connection hands out addresses with a one-use ticket and refuses others with the
// platform's handshake headers; it answers pings with pongs (carrying the ClientConfig), pushes
// events whole or in fragments in any order, records every client frame with its checks
// (fields 1 to 4 present, "service" the connection's) and can drop the socket. The server's
// WebSocket refuses unmasked client frames, so a frame recorded was masked.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/json/json.h"

namespace orv::fakes {

// The long connection's frame as the platform writes and reads it (protobuf, proto2: fields 1
// to 4 required varints, 5 repeated headers of key 1 and value 2, 8 the payload), coded here
// apart from the client's own codec.
struct WireFrame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int64_t service = 0;
  int64_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> payload;

  std::string Header(const std::string& key) const {
    for (const auto& [k, v] : headers)
      if (k == key) return v;
    return {};
  }

  std::string Encode() const {
    std::string out;
    auto varint = [&out](uint64_t v) {
      for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7F) | 0x80));
      out.push_back(static_cast<char>(v));
    };
    auto bytes = [&](char key, const std::string& b) {
      out.push_back(key);
      varint(b.size());
      out += b;
    };
    out.push_back(0x08), varint(seq_id);
    out.push_back(0x10), varint(log_id);
    out.push_back(0x18), varint(static_cast<uint64_t>(service));
    out.push_back(0x20), varint(static_cast<uint64_t>(method));
    for (const auto& [k, v] : headers) {
      std::string h;
      h.push_back(0x0A), h.push_back(static_cast<char>(k.size())), h += k;
      h.push_back(0x12), h.push_back(static_cast<char>(v.size())), h += v;
      bytes(0x2A, h);
    }
    if (payload) bytes(0x42, *payload);
    return out;
  }

  // Nothing when the bytes are no frame or fields 1 to 4 are missing.
  static std::optional<WireFrame> Decode(std::string_view in, bool& required_present) {
    size_t at = 0;
    auto varint = [&](uint64_t& v) {
      v = 0;
      for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto b = static_cast<uint8_t>(in[at++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
      }
      return false;
    };
    auto bytes = [&](std::string_view& b) {
      uint64_t n;
      if (!varint(n) || n > in.size() - at) return false;
      b = in.substr(at, n);
      at += n;
      return true;
    };
    WireFrame f;
    unsigned seen = 0;
    while (at < in.size()) {
      uint64_t tag;
      if (!varint(tag)) return std::nullopt;
      const uint64_t field = tag >> 3, wire = tag & 7;
      if (wire == 0) {
        uint64_t v;
        if (!varint(v)) return std::nullopt;
        if (field == 1) f.seq_id = v;
        if (field == 2) f.log_id = v;
        if (field == 3) f.service = static_cast<int64_t>(v);
        if (field == 4) f.method = static_cast<int64_t>(v);
        if (field >= 1 && field <= 4) seen |= 1u << field;
      } else if (wire == 2) {
        std::string_view b;
        if (!bytes(b)) return std::nullopt;
        if (field == 8) f.payload = std::string(b);
        if (field == 5) {
          std::string_view saved = in;
          size_t saved_at = at;
          in = b, at = 0;
          std::pair<std::string, std::string> h;
          while (at < in.size()) {
            uint64_t htag;
            std::string_view hb;
            if (!varint(htag) || !bytes(hb)) return std::nullopt;
            ((htag >> 3) == 1 ? h.first : h.second) = std::string(hb);
          }
          in = saved, at = saved_at;
          f.headers.push_back(std::move(h));
        }
      } else {
        return std::nullopt;
      }
    }
    required_present = (seen & 0x1E) == 0x1E;
    return f;
  }
};

class FeishuOpenPlatform {
 public:
  struct Call {
    std::string method;
    std::string raw_path;
    std::string raw_query;
    std::map<std::string, std::string> headers;  // first value of each, name in lower case
    std::string body;
    Json json;  // the body decoded, null when it is no JSON
    // The JSON text of a message's "content" decoded (sends only), else null.
    Json content;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A frame the client sent over the long connection, with what was checked of it.
  struct ClientFrame {
    WireFrame frame;
    bool fields_ok = false;   // fields 1 to 4 present
    bool service_ok = false;  // "service" is the connection's service_id
  };

  static constexpr const char* kAppID = "cli_fake_app";
  static constexpr const char* kAppSecret = "fake-app-secret-7d1c";
  static constexpr const char* kBotOpenID = "ou_fake_bot";
  static constexpr int kServiceID = 7;

  FeishuOpenPlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake Feishu open platform: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~FeishuOpenPlatform() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      if (socket_) socket_->Close();
    }
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // The answer of method + raw path from now on (every time until cleared).
  void Script(const std::string& method, const std::string& raw_path, Answer answer) {
    std::lock_guard lock(mu_);
    scripted_[method + " " + raw_path] = std::move(answer);
  }
  // The answers of the next calls of method + raw path, in order; nullopt answers as usual.
  void Queue(const std::string& method, const std::string& raw_path, std::vector<std::optional<Answer>> answers) {
    std::lock_guard lock(mu_);
    auto& queue = queued_[method + " " + raw_path];
    for (auto& a : answers) queue.push_back(std::move(a));
  }
  // Answers of method + raw path wait this long first, as a slow platform's do.
  void Delay(const std::string& method, const std::string& raw_path, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delays_[method + " " + raw_path] = delay;
  }
  static Answer Refused(int code, const std::string& msg = "refused") {
    return {200, json::Dump(Json{{"code", code}, {"msg", msg}}), {}};
  }
  // The "expire" of the token answers; null leaves it out.
  void SetTokenExpire(Json expire) {
    std::lock_guard lock(mu_);
    expire_ = std::move(expire);
  }
  void SetUserName(const std::string& open_id, const std::string& name) {
    std::lock_guard lock(mu_);
    users_[open_id] = name;
  }
  void SetChatName(const std::string& chat_id, const std::string& name) {
    std::lock_guard lock(mu_);
    chats_[chat_id] = name;
  }
  // The chat's members: ou_member_1 ... ou_member_<count> named "成员<n>"; has_more until the end.
  void SetMemberCount(int count) {
    std::lock_guard lock(mu_);
    members_ = count;
  }
  void SetHistory(Json items) {
    std::lock_guard lock(mu_);
    history_ = std::move(items);
  }
  void SetResource(const std::string& file_key, std::string bytes) {
    std::lock_guard lock(mu_);
    resources_[file_key] = std::move(bytes);
  }
  // The ClientConfig of the endpoint's answers and the pongs.
  void SetClientConfig(Json config) {
    std::lock_guard lock(mu_);
    client_config_ = std::move(config);
  }
  // Upgrades answered with this status and these handshake headers instead.
  void RefuseHandshake(int status, std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mu_);
    refusal_ = Answer{status, "", std::move(headers)};
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& raw_path_prefix) const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.raw_path.starts_with(raw_path_prefix)) out.push_back(c);
    return out;
  }
  std::vector<Call> CallsOf(const std::string& method, const std::string& raw_path_prefix) const {
    std::vector<Call> out;
    for (auto& c : CallsTo(raw_path_prefix))
      if (c.method == method) out.push_back(c);
    return out;
  }
  // The texts of the text messages sent so far.
  std::vector<std::string> SentTexts() const {
    std::vector<std::string> out;
    for (auto& c : CallsOf("POST", "/open-apis/im/v1/messages"))
      if (c.json.value("msg_type", "") == "text") out.push_back(c.content.value("text", ""));
    return out;
  }  // Waits for a text message with exactly this text.
  bool WaitForSentText(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntil([&] {
      for (const auto& sent : SentTexts())
        if (sent == text) return true;
      return false;
    }, timeout);
  }

  // The tokens handed out so far, in order.
  std::vector<std::string> IssuedTokens() const {
    std::lock_guard lock(mu_);
    return issued_;
  }

  // --- the long connection ---

  bool Connected() const {
    std::lock_guard lock(mu_);
    return socket_ != nullptr;
  }
  int Sockets() const {
    std::lock_guard lock(mu_);
    return sockets_;
  }
  std::vector<ClientFrame> ClientFrames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<ClientFrame> ClientFramesOfType(int method, const std::string& type) const {
    std::vector<ClientFrame> out;
    for (auto& f : ClientFrames())
      if (f.frame.method == method && f.frame.Header("type") == type) out.push_back(f);
    return out;
  }
  // The acknowledgements: data frames the client sent back.
  std::vector<ClientFrame> Acks() const { return ClientFramesOfType(1, "event"); }

  // Sends an event over the open socket in `parts` fragments, delivered in the given order of
  // fragment numbers (all of them in order when empty). False when no socket is open.
  bool PushEvent(const Json& event, int parts = 1, std::vector<int> order = {}, uint64_t seq_id = 0) {
    std::shared_ptr<http::WebSocket> ws;
    {
      // A client can see its connection open before this side has taken the socket up.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return socket_ != nullptr || closing_; });
      ws = socket_;
    }
    if (!ws) return false;
    const std::string bytes = json::Dump(event);
    const std::string message_id = "msg-" + std::to_string(++pushed_);
    if (order.empty())
      for (int i = 0; i < parts; ++i) order.push_back(i);
    const size_t piece = (bytes.size() + parts - 1) / parts;
    for (int seq : order) {
      WireFrame frame;
      frame.seq_id = seq_id ? seq_id : 1000 + pushed_;
      frame.log_id = 5000 + pushed_;
      frame.service = kServiceID;
      frame.method = 1;
      frame.headers = {{"type", "event"},
                       {"message_id", message_id},
                       {"sum", std::to_string(parts)},
                       {"seq", std::to_string(seq)},
                       {"trace_id", "trace-" + message_id}};
      frame.payload = bytes.substr(std::min(bytes.size(), piece * seq), piece);
      if (!ws->WriteBinary(frame.Encode())) return false;
    }
    return true;
  }
  // Sends raw bytes as one binary message (a malformed frame).
  bool PushRaw(const std::string& bytes) {
    std::shared_ptr<http::WebSocket> ws;
    {
      std::lock_guard lock(mu_);
      ws = socket_;
    }
    return ws && ws->WriteBinary(bytes).has_value();
  }
  // Closes the open socket from the platform's side.
  void Drop() {
    std::lock_guard lock(mu_);
    if (socket_) socket_->Close(1001, "going away");
  }

  // The platform's message event of a chat message.
  static Json MessageEvent(const std::string& event_id, const std::string& open_id, const std::string& text,
                           const std::string& chat_type = "p2p", const std::string& chat_id = "oc_p2p",
                           Json mentions = Json::array(), const std::string& message_type = "text",
                           Json content = nullptr) {
    Json message = {{"message_id", "om_" + event_id},
                    {"root_id", ""},
                    {"parent_id", ""},
                    {"create_time", "1700000000000"},
                    {"chat_id", chat_id},
                    {"chat_type", chat_type},
                    {"message_type", message_type},
                    {"content", content.is_null() ? json::Dump(Json{{"text", text}}) : json::Dump(content)}};
    if (!mentions.empty()) message["mentions"] = std::move(mentions);
    return {{"schema", "2.0"},
            {"header",
             {{"event_id", event_id},
              {"event_type", "im.message.receive_v1"},
              {"create_time", "1700000000000"},
              {"token", "verification"},
              {"app_id", kAppID},
              {"tenant_key", "tenant"}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", open_id}, {"user_id", "u_" + open_id}}}, {"sender_type", "user"}}},
              {"message", std::move(message)}}}};
  }
  static Json MentionOfBot() {
    return Json::array({{{"key", "@_user_1"}, {"id", {{"open_id", kBotOpenID}}}, {"name", "小助手"}}});
  }
  static Json CardAction(const std::string& event_id, Json value) {
    return {{"schema", "2.0"},
            {"header", {{"event_id", event_id}, {"event_type", "card.action.trigger"}, {"app_id", kAppID}}},
            {"event", {{"operator", {{"open_id", "ou_someone"}}}, {"action", {{"value", std::move(value)}, {"tag", "button"}}}}}};
  }

  // --- cloud documents, message sends and multipart uploads ---
  //
  // A document is the list of its root's children. A descendant write is checked as the
  // platform checks it (every block id unique, every id named in "children_id" or a block's
  // "children" present among the descendants); a write that fails answers code 1770001 and
  // changes nothing. Children are listed in pages ("page_size", "page_token", "has_more");
  // batch_delete removes [start_index, end_index) of the parent's children.

  struct DescendantWrite {
    std::string document_id;
    std::string raw_query;
    Json body;
    std::vector<std::string> problems;  // empty when the write was accepted
    bool children_before_parents = true;
  };
  struct UploadPart {
    std::string name;
    std::string filename;  // empty for a plain field
    std::string content_type;
    std::string value;
  };
  struct Upload {
    std::string raw_path;
    std::string content_type;  // the request's, with its boundary
    std::vector<UploadPart> parts;
    const UploadPart* Part(const std::string& name) const {
      for (const auto& p : parts)
        if (p.name == name) return &p;
      return nullptr;
    }
  };

  void SetDocument(const std::string& document_id, Json children, std::string raw_content = "") {
    std::lock_guard lock(mu_);
    docs_[document_id] = std::move(children);
    raw_[document_id] = std::move(raw_content);
  }
  // Headings and paragraphs as the platform lists them.
  static Json DocBlock(int type, const std::string& text) {
    const std::string kind = type == 2 ? "text" : type >= 3 && type <= 11 ? "heading" + std::to_string(type - 2) : "block";
    return {{"block_id", "blk_" + std::to_string(type) + "_" + text},
            {"block_type", type},
            {kind, {{"elements", Json::array({{{"text_run", {{"content", text}}}}})}}}};
  }
  Json DocumentChildren(const std::string& document_id) const {
    std::lock_guard lock(mu_);
    auto it = docs_.find(document_id);
    return it == docs_.end() ? Json::array() : it->second;
  }
  std::vector<DescendantWrite> DescendantWrites() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<Upload> Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_made_;
  }
  // The decoded contents of the messages sent with this msg_type, in order.
  std::vector<Json> SentContents(const std::string& msg_type) const {
    std::vector<Json> out;
    for (auto& c : CallsOf("POST", "/open-apis/im/v1/messages"))
      if (c.json.value("msg_type", "") == msg_type) out.push_back(c.content);
    return out;
  }

  // --- user authorisation: the OIDC code exchange and refresh ---
  // Both want the app's tenant token as bearer. A granted code works once and yields user
  // tokens "u-<n>" / "ur-<n>" (7200 s) with the user's open id and name; a refresh token works
  // once and yields new ones without the name. Unknown codes and refresh tokens are refused.
  void GrantCode(const std::string& code, const std::string& open_id, const std::string& name = "") {
    std::lock_guard lock(mu_);
    oidc_codes_[code] = {open_id, name};
  }
  // Every user access token handed out so far, in order.
  std::vector<std::string> UserAccessTokens() const {
    std::lock_guard lock(mu_);
    return oidc_access_tokens_;
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (true) {
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (std::chrono::steady_clock::now() >= until) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    if (r.raw_path == "/ws") return ServeSocket(w, r);
    Call call{r.method, r.raw_path, r.raw_query, {}, r.body, nullptr, nullptr};
    for (const char* name : {"Authorization", "Content-Type"}) {
      std::string value = r.Header(name);
      if (!value.empty()) call.headers[str_lower(name)] = value;
    }
    if (auto parsed = json::Parse(r.body)) call.json = std::move(*parsed);
    if (call.json.is_object() && call.json.contains("content") && call.json["content"].is_string())
      if (auto content = json::Parse(call.json["content"].get<std::string>())) call.content = std::move(*content);
    std::optional<Answer> scripted;
    Json expire;
    std::chrono::milliseconds delay{};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      cv_.notify_all();
      const std::string key = r.method + " " + r.raw_path;
      if (auto d = delays_.find(key); d != delays_.end()) delay = d->second;
      if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
        scripted = q->second.front();
        q->second.pop_front();
      } else if (auto it = scripted_.find(key); it != scripted_.end()) {
        scripted = it->second;
      }
      expire = expire_;
    }
    std::this_thread::sleep_for(delay);
    if (scripted) return Write(w, *scripted);
    RecordUpload(call);
    if (auto answer = ServeDocument(call, r.raw_query)) return Write(w, {200, json::Dump(*answer), {}});
    if (r.method == "GET" && r.raw_path.starts_with("/open-apis/im/v1/messages/") &&
        r.raw_path.find("/resources/") != std::string::npos) {
      const std::string key = r.raw_path.substr(r.raw_path.rfind('/') + 1);
      std::optional<std::string> bytes;
      {
        std::lock_guard lock(mu_);
        if (auto it = resources_.find(key); it != resources_.end()) bytes = it->second;
      }
      if (!bytes) return Write(w, {404, R"({"code":234003,"msg":"resource not found"})", {}});
      w.Header().Set("Content-Type", "image/png");
      w.WriteHeader(200);
      w.Write(*bytes);
      return;
    }
    Write(w, {200, json::Dump(DefaultAnswer(call, r.raw_query, expire)), {}});
  }

  static std::string QueryValue(const std::string& query, const std::string& name) {
    for (size_t at = 0; at <= query.size();) {
      size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      std::string pair = query.substr(at, end - at);
      if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
      at = end + 1;
    }
    return {};
  }

  Json DefaultAnswer(const Call& call, const std::string& query, const Json& expire) {
    std::lock_guard lock(mu_);
    const std::string& path = call.raw_path;
    if (call.method == "POST" && path == "/open-apis/auth/v3/tenant_access_token/internal/") {
      if (json::GetString(call.json, "app_id") != kAppID || json::GetString(call.json, "app_secret") != kAppSecret)
        return {{"code", 10014}, {"msg", "app secret invalid"}};
      std::string token = "t-fake-tenant-" + std::to_string(issued_.size() + 1);
      issued_.push_back(token);
      Json answer = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}};
      if (!expire.is_null()) answer["expire"] = expire;
      return answer;
    }
    if (call.method == "POST" && path == "/callback/ws/endpoint") {
      if (json::GetString(call.json, "AppID") != kAppID || json::GetString(call.json, "AppSecret") != kAppSecret)
        return {{"code", 1000040351}, {"msg", "app secret invalid"}};
      const std::string ticket = "ticket-" + std::to_string(++tickets_);
      open_tickets_.push_back(ticket);
      return {{"code", 0},
              {"msg", "ok"},
              {"data",
               {{"URL", "ws://" + server_->BoundAddress() + "/ws?device_id=dev-" + ticket +
                            "&service_id=" + std::to_string(kServiceID) + "&access_key=" + ticket},
                {"ClientConfig", client_config_}}}};
    }
    if (call.method == "POST" && path == "/open-apis/docx/v1/documents") {
      const std::string id = "doxcnFake" + std::to_string(++documents_);
      return {{"code", 0},
              {"msg", "success"},
              {"data", {{"document", {{"document_id", id}, {"revision_id", 1}, {"title", json::GetString(call.json, "title")}}}}}};
    }
    if (call.method == "POST" && path.starts_with("/open-apis/drive/v1/permissions/") && path.ends_with("/members"))
      return {{"code", 0}, {"msg", "Success"}, {"data", {{"member", call.json}}}};
    if (call.method == "POST" && path == "/open-apis/im/v1/messages")
      return {{"code", 0}, {"msg", "success"}, {"data", {{"message_id", "om_sent_" + std::to_string(++sent_)}}}};
    if (call.method == "POST" && path == "/open-apis/cardkit/v1/cards")
      return {{"code", 0}, {"msg", "success"}, {"data", {{"card_id", "card_" + std::to_string(++cards_)}}}};
    if (call.method == "POST" && path == "/open-apis/im/v1/images")
      return {{"code", 0}, {"data", {{"image_key", "img_" + std::to_string(++uploads_)}}}};
    if (call.method == "POST" && path == "/open-apis/im/v1/files")
      return {{"code", 0}, {"data", {{"file_key", "file_" + std::to_string(++uploads_)}}}};
    if (call.method == "GET" && path == "/open-apis/bot/v3/info/")
      return {{"code", 0}, {"msg", "ok"}, {"bot", {{"open_id", kBotOpenID}, {"app_name", "小助手"}}}};
    if (call.method == "GET" && path.starts_with("/open-apis/contact/v3/users/")) {
      auto it = users_.find(path.substr(path.rfind('/') + 1));
      if (it == users_.end()) return {{"code", 41050}, {"msg", "no user authority"}};
      return {{"code", 0}, {"data", {{"user", {{"name", it->second}}}}}};
    }
    if (call.method == "GET" && path.starts_with("/open-apis/im/v1/chats/") && path.ends_with("/members")) {
      const int page = std::atoi(QueryValue(query, "page_token").c_str());
      Json items = Json::array();
      for (int i = page * 100; i < std::min(members_, (page + 1) * 100); ++i)
        items.push_back({{"member_id", "ou_member_" + std::to_string(i + 1)}, {"name", "成员" + std::to_string(i + 1)}});
      const bool more = (page + 1) * 100 < members_;
      return {{"code", 0}, {"data", {{"items", items}, {"has_more", more}, {"page_token", more ? std::to_string(page + 1) : ""}}}};
    }
    if (call.method == "GET" && path.starts_with("/open-apis/im/v1/chats/")) {
      auto it = chats_.find(path.substr(path.rfind('/') + 1));
      return {{"code", 0}, {"data", {{"name", it == chats_.end() ? "测试群" : it->second}}}};
    }
    if (call.method == "GET" && path == "/open-apis/im/v1/messages")
      return {{"code", 0}, {"data", {{"items", history_}, {"has_more", false}}}};
    // user authorisation
    if (call.method == "POST" && path.starts_with("/open-apis/authen/v1/oidc/")) return UserTokenAnswer(call);
    return {{"code", 0}, {"msg", "success"}, {"data", Json::object()}};
  }

  // The path's document id and what follows "/blocks/<id>" (or "/raw_content"), when it is a
  // document route.
  static bool DocumentRoute(const std::string& path, std::string& document, std::string& block, std::string& rest) {
    static const std::string prefix = "/open-apis/docx/v1/documents/";
    if (!path.starts_with(prefix)) return false;
    const std::string tail = path.substr(prefix.size());
    const size_t slash = tail.find('/');
    if (slash == std::string::npos) return false;
    document = tail.substr(0, slash);
    rest = tail.substr(slash);
    if (rest == "/raw_content") return true;
    if (!rest.starts_with("/blocks/")) return false;
    const std::string after = rest.substr(8);
    const size_t next = after.find('/');
    block = after.substr(0, next);
    rest = next == std::string::npos ? "" : after.substr(next);
    return true;
  }

  std::optional<Json> ServeDocument(const Call& call, const std::string& query) {
    std::string document, block, rest;
    if (!DocumentRoute(call.raw_path, document, block, rest)) return std::nullopt;
    std::lock_guard lock(mu_);
    Json& children = docs_[document];
    if (!children.is_array()) children = Json::array();
    if (call.method == "GET" && rest == "/raw_content")
      return Json{{"code", 0}, {"msg", "success"}, {"data", {{"content", raw_[document]}}}};
    if (call.method == "GET" && rest == "/children") {
      const size_t size = static_cast<size_t>(std::max(1, std::atoi(QueryValue(query, "page_size").c_str())));
      const size_t from = static_cast<size_t>(std::atoi(QueryValue(query, "page_token").c_str()));
      Json items = Json::array();
      for (size_t i = from; i < std::min(children.size(), from + size); ++i) items.push_back(children[i]);
      const bool more = from + size < children.size();
      return Json{{"code", 0},
                  {"msg", "success"},
                  {"data", {{"items", items}, {"has_more", more}, {"page_token", more ? std::to_string(from + size) : ""}}}};
    }
    if (call.method == "DELETE" && rest == "/children/batch_delete") {
      const auto start = call.json.value("start_index", int64_t{-1});
      const auto end = call.json.value("end_index", int64_t{-1});
      if (start < 0 || end < start || end > static_cast<int64_t>(children.size()))
        return Json{{"code", 1770001}, {"msg", "invalid param"}};
      children.erase(children.begin() + start, children.begin() + end);
      return Json{{"code", 0}, {"msg", "success"}, {"data", {{"document_revision_id", 2}}}};
    }
    if (call.method == "POST" && rest == "/descendant") {
      DescendantWrite write{document, query, call.json, {}, true};
      std::map<std::string, size_t> position;
      const Json descendants = call.json.value("descendants", Json::array());
      for (size_t i = 0; i < descendants.size(); ++i) {
        const std::string id = descendants[i].value("block_id", "");
        if (id.empty()) write.problems.push_back("block without block_id");
        if (!position.emplace(id, i).second) write.problems.push_back("duplicate block_id " + id);
      }
      auto named = [&](const std::string& id) {
        if (!position.count(id)) write.problems.push_back("missing block " + id);
      };
      for (const auto& id : call.json.value("children_id", Json::array())) named(id.get<std::string>());
      for (size_t i = 0; i < descendants.size(); ++i)
        for (const auto& child : descendants[i].value("children", Json::array())) {
          named(child.get<std::string>());
          if (position.count(child.get<std::string>()) && position[child.get<std::string>()] > i)
            write.children_before_parents = false;
        }
      writes_.push_back(write);
      if (!write.problems.empty()) return Json{{"code", 1770001}, {"msg", "invalid param: " + write.problems.front()}};
      Json top = Json::array();
      for (const auto& id : call.json.value("children_id", Json::array()))
        top.push_back(descendants[position[id.get<std::string>()]]);
      const int64_t index = call.json.value("index", int64_t{-1});
      const size_t at = index < 0 || index > static_cast<int64_t>(children.size()) ? children.size() : static_cast<size_t>(index);
      children.insert(children.begin() + static_cast<ptrdiff_t>(at), top.begin(), top.end());
      return Json{{"code", 0}, {"msg", "success"}, {"data", {{"children", top}, {"document_revision_id", 2}}}};
    }
    return std::nullopt;
  }

  // A multipart upload's parts, as the platform reads them.
  void RecordUpload(const Call& call) {
    if (call.method != "POST" || (call.raw_path != "/open-apis/im/v1/images" && call.raw_path != "/open-apis/im/v1/files"))
      return;
    Upload upload{call.raw_path, call.headers.count("content-type") ? call.headers.at("content-type") : "", {}};
    const size_t b = upload.content_type.find("boundary=");
    if (b != std::string::npos) {
      const std::string delimiter = "--" + upload.content_type.substr(b + 9);
      size_t at = call.body.find(delimiter);
      while (at != std::string::npos) {
        at += delimiter.size();
        if (call.body.compare(at, 2, "--") == 0) break;
        at += 2;  // CRLF
        const size_t head_end = call.body.find("\r\n\r\n", at);
        const size_t next = call.body.find("\r\n" + delimiter, head_end);
        if (head_end == std::string::npos || next == std::string::npos) break;
        const std::string head = call.body.substr(at, head_end - at);
        UploadPart part;
        auto param = [&head](const std::string& key) {
          const size_t k = head.find(key + "=\"");
          if (k == std::string::npos) return std::string();
          const size_t v = k + key.size() + 2;
          return head.substr(v, head.find('"', v) - v);
        };
        part.name = param("name");
        part.filename = param("filename");
        if (const size_t ct = head.find("Content-Type: "); ct != std::string::npos)
          part.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
        part.value = call.body.substr(head_end + 4, next - head_end - 4);
        upload.parts.push_back(std::move(part));
        at = next + 2;
      }
    }
    std::lock_guard lock(mu_);
    uploads_made_.push_back(std::move(upload));
  }

  // Called with mu_ held.
  Json UserTokenAnswer(const Call& call) {
    if (!call.headers.contains("authorization") || !call.headers.at("authorization").starts_with("Bearer t-fake-tenant-"))
      return {{"code", 99991663}, {"msg", "Invalid access token for authorization"}};
    std::pair<std::string, std::string> user;
    if (call.raw_path == "/open-apis/authen/v1/oidc/access_token") {
      auto it = oidc_codes_.find(json::GetString(call.json, "code"));
      if (json::GetString(call.json, "grant_type") != "authorization_code" || it == oidc_codes_.end())
        return {{"code", 20003}, {"msg", "invalid code"}};
      user = it->second;
      oidc_codes_.erase(it);
    } else if (call.raw_path == "/open-apis/authen/v1/oidc/refresh_access_token") {
      auto it = oidc_refresh_.find(json::GetString(call.json, "refresh_token"));
      if (json::GetString(call.json, "grant_type") != "refresh_token" || it == oidc_refresh_.end())
        return {{"code", 20026}, {"msg", "invalid refresh token"}};
      user = {it->second, ""};
      oidc_refresh_.erase(it);
    } else {
      return {{"code", 404}, {"msg", "not found"}};
    }
    const std::string n = std::to_string(oidc_access_tokens_.size() + 1);
    oidc_access_tokens_.push_back("u-" + n);
    oidc_refresh_["ur-" + n] = user.first;
    Json data = {{"access_token", "u-" + n},
                 {"refresh_token", "ur-" + n},
                 {"token_type", "Bearer"},
                 {"expires_in", 7200},
                 {"refresh_expires_in", 2592000},
                 {"scope", "docx:document offline_access"},
                 {"open_id", user.first}};
    if (!user.second.empty()) data["name"] = user.second;
    return {{"code", 0}, {"msg", "success"}, {"data", std::move(data)}};
  }

  void ServeSocket(http::ResponseWriter& w, http::Request& r) {
    const std::string ticket = QueryValue(r.raw_query, "access_key");
    std::optional<Answer> refusal;
    bool known = false;
    {
      std::lock_guard lock(mu_);
      refusal = refusal_;
      auto it = std::find(open_tickets_.begin(), open_tickets_.end(), ticket);
      known = it != open_tickets_.end();
      if (known) open_tickets_.erase(it);
    }
    if (!refusal && !known)
      refusal = Answer{403, "", {{"Handshake-Status", "403"}, {"Handshake-Msg", "unknown access key"}}};
    if (refusal) {
      for (const auto& [name, value] : refusal->headers) w.Header().Set(name, value);
      w.WriteHeader(refusal->status);
      return;
    }
    auto upgraded = http::Upgrade(w, r);
    if (!upgraded) return;
    std::shared_ptr<http::WebSocket> ws(std::move(*upgraded));
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      ++sockets_;
      socket_ = ws;
      cv_.notify_all();
    }
    while (true) {
      auto message = ws->Read();
      if (!message) break;
      bool required = false;
      auto frame = WireFrame::Decode(message->data, required);
      if (!frame) continue;
      ClientFrame seen{*frame, required, frame->service == kServiceID};
      std::lock_guard lock(mu_);
      frames_.push_back(seen);
      cv_.notify_all();
      if (frame->method == 0 && frame->Header("type") == "ping") {
        WireFrame pong = *frame;
        pong.headers = {{"type", "pong"}};
        pong.payload.reset();
        if (!client_config_.empty()) pong.payload = json::Dump(client_config_);
        (void)ws->WriteBinary(pong.Encode());
      }
    }
    std::lock_guard lock(mu_);
    if (socket_ == ws) socket_.reset();
    cv_.notify_all();
  }

  static void Write(http::ResponseWriter& w, const Answer& a) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    for (const auto& [name, value] : a.headers) w.Header().Set(name, value);
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  static std::string str_lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> scripted_;
  std::map<std::string, std::deque<std::optional<Answer>>> queued_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> issued_;
  Json expire_ = 7200;
  int documents_ = 0;
  int sent_ = 0;
  int cards_ = 0;
  int uploads_ = 0;
  int tickets_ = 0;
  int members_ = 0;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> chats_;
  std::map<std::string, std::string> resources_;
  Json history_ = Json::array();
  Json client_config_ = Json::object();
  std::optional<Answer> refusal_;
  std::vector<std::string> open_tickets_;
  std::shared_ptr<http::WebSocket> socket_;
  std::vector<ClientFrame> frames_;
  int sockets_ = 0;
  uint64_t pushed_ = 0;
  bool closing_ = false;
  // cloud documents and uploads
  std::map<std::string, Json> docs_;
  std::map<std::string, std::string> raw_;
  std::vector<DescendantWrite> writes_;
  std::vector<Upload> uploads_made_;

  // user authorisation
  std::map<std::string, std::pair<std::string, std::string>> oidc_codes_;  // code -> open id, name
  std::map<std::string, std::string> oidc_refresh_;                        // refresh token -> open id
  std::vector<std::string> oidc_access_tokens_;
};

}  // namespace orv::fakes
