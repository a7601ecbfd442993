/*
 * Requests are handled on the background server while the test thread scripts answers and reads
 * results, so the two sides share the state under one mutex. A credential request goes to its own
 * check, and an accepted one issues the next numbered token. Any other request is first decoded
 * and recorded, then answered by the first match of discovery, the token check, a scripted
 * handler, the built-in upload answer and a 404. Tokens are judged by number alone: expiring them
 * moves the lower bound of the accepted range.
 */
#pragma once
// A stand-in for the WeCom office gateway on a loopback port, in its wire format: the signed
// credential exchange (POST /cgi-bin/aibot/cli/get_cli_config, the signature checked), and
// under /cli the discovery (catalogue and service documents), the task query, the upload and
// the API paths, each answering {"errcode", "errmsg", "results_json"}. Tokens can be expired
// (the next calls answer 853005), calls can be scripted per path, and long tasks run in both
// poll modes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

class WeComOfficeGateway {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string authorization;
    std::string task_header;  // X-Long-Poll-TaskId
    std::string body;
    // Stays null for multipart bodies and for bodies whose payload text does not parse.
    Json payload;  // the decoded "payload" text of a JSON call
    std::map<std::string, std::string> fields;                         // multipart text fields
    std::map<std::string, std::pair<std::string, std::string>> files;  // field -> file name, bytes
  };
  // An answer: the status and the whole body.
  using Handler = std::function<std::pair<int, std::string>(const Call&)>;

  WeComOfficeGateway(std::string bot_id, std::string secret) : bot_id_(std::move(bot_id)), secret_(std::move(secret)) {
    http::ServerOptions options;
    // Port 0 lets the system pick a free port; Origin reads the chosen one back from the server.
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake gateway: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~WeComOfficeGateway() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string Origin() const { return "http://" + server_->BoundAddress(); }

  // {"errcode": 0, "results_json": <text of envelope>}.
  static std::string Ok(const Json& envelope, bool as_text = true) {
    // By default results_json is a string that itself holds JSON, so the envelope is dumped once
    // alone and again inside the body. With as_text false it is embedded as a plain object.
    return json::Dump(Json{{"errcode", 0}, {"errmsg", "ok"}, {"results_json", as_text ? Json(json::Dump(envelope)) : envelope}});
  }
  // The value ends up encoded three times: as text under "result", inside the results_json text,
  // and in the body, so a client has to parse three times.
  static std::string ResultOf(const Json& value) { return Ok(Json{{"result", json::Dump(value)}}); }

  void SetCatalog(Json catalog) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(catalog);
  }
  void SetService(const std::string& name, Json document) {
    std::lock_guard lock(mu_);
    services_[name] = std::move(document);
  }
  void FailDiscovery(int times) {
    std::lock_guard lock(mu_);
    // Sets the remaining count instead of adding to it; each discovery request that fails takes
    // one off.
    discovery_failures_ = times;
  }
  void On(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    // A handler runs only for calls whose token passed, and never for the credential or discovery
    // paths, which are answered before handlers are considered.
    handlers_[path] = std::move(handler);
  }
  // Every token handed out so far answers 853005 from now on.
  void ExpireTokens() {
    std::lock_guard lock(mu_);
    // After two exchanges this becomes 3, so tok-1 and tok-2 are refused, while the next exchange
    // issues tok-3, which passes.
    valid_from_ = exchanges_ + 1;
  }
  // The credential endpoint answers this body instead.
  void CredentialAnswer(std::string body) {
    std::lock_guard lock(mu_);
    credential_answer_ = std::move(body);
  }

  int Exchanges() const {
    std::lock_guard lock(mu_);
    return exchanges_;
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsTo(const std::string& path) const {
    std::vector<Call> out;
    // Calls() takes the lock and returns a copy. Locking here as well would deadlock, because the
    // mutex is not recursive.
    for (auto& c : Calls())
      if (c.path == path) out.push_back(c);
    return out;
  }

 private:
  static std::string Expired() {
    // The expiry sits inside results_json; the outer errcode stays 0 and the HTTP status 200.
    return Ok(Json{{"error", {{"code", 853005}, {"message", "token expired"}}}});
  }

  void ParseMultipart(const http::Request& r, Call& call) {
    const std::string type = r.Header("Content-Type");
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return;
    const std::string boundary = "--" + type.substr(at + 9);
    size_t pos = r.body.find(boundary);
    while (pos != std::string::npos) {
      size_t start = pos + boundary.size();
      if (r.body.compare(start, 2, "--") == 0) break;
      start += 2;
      const size_t head_end = r.body.find("\r\n\r\n", start);
      // When head_end is npos this search also gives npos, so the one check below covers both a
      // missing header end and a missing next boundary.
      const size_t next = r.body.find("\r\n" + boundary, head_end);
      if (head_end == std::string::npos || next == std::string::npos) break;
      const std::string head = r.body.substr(start, head_end - start);
      const std::string data = r.body.substr(head_end + 4, next - head_end - 4);
      // Finds key=" in the part's head and returns the text up to the closing quote. The name
      // attribute has to come before filename, since name=" also occurs within filename=".
      auto attr = [&head](const std::string& key) {
        const auto k = head.find(key + "=\"");
        if (k == std::string::npos) return std::string();
        const auto e = head.find('"', k + key.size() + 2);
        return head.substr(k + key.size() + 2, e - k - key.size() - 2);
      };
      const std::string name = attr("name"), filename = attr("filename");
      if (filename.empty()) call.fields[name] = data;
      else call.files[name] = {filename, data};
      // Steps over the CRLF that belongs to the delimiter, not the data, so pos is again at the
      // start of a boundary.
      pos = next + 2;
    }
  }

  std::pair<int, std::string> Credential(const http::Request& r) {
    auto body = json::Parse(r.body);
    if (!body) return {400, "bad"};
    // The parts are joined without separators: secret "s", bot "b", time 17 and nonce "n" hash the
    // text "sb17n".
    const std::string expected = crypto::Sha256Hex(secret_ + json::GetString(*body, "bot_id") +
                                                   std::to_string(json::GetInt(*body, "time")) +
                                                   json::GetString(*body, "nonce"));
    std::lock_guard lock(mu_);
    // A scripted answer comes before the signature check and leaves the exchange count alone.
    if (!credential_answer_.empty()) return {200, credential_answer_};
    if (json::GetString(*body, "bot_id") != bot_id_ || json::GetString(*body, "signature") != expected ||
        json::GetInt(*body, "bind_source") != 1)
      return {200, json::Dump(Json{{"errcode", 40001}, {"errmsg", "invalid signature"}})};
    ++exchanges_;
    return {200, json::Dump(Json{{"errcode", 0}, {"errmsg", "ok"}, {"token", "tok-" + std::to_string(exchanges_)}})};
  }

  bool TokenValid(const std::string& authorization) const {
    if (!authorization.starts_with("Bearer tok-")) return false;
    // 11 is the length of "Bearer tok-". Text without digits gives 0, which is below valid_from_,
    // as that is at least 1. The caller must hold mu_.
    const int n = std::atoi(authorization.c_str() + 11);
    return n >= valid_from_ && n <= exchanges_;
  }

  std::pair<int, std::string> Discovery(const Call& call) {
    std::lock_guard lock(mu_);
    if (discovery_failures_ > 0) {
      --discovery_failures_;
      return {502, "gateway down"};
    }
    if (!call.payload.contains("service")) return {200, ResultOf(catalog_)};
    auto it = services_.find(json::GetString(call.payload, "service"));
    // An unknown service is reported through errcode in an HTTP 200 answer, unlike the 502 of a
    // scripted failure.
    if (it == services_.end()) return {200, json::Dump(Json{{"errcode", 404}, {"errmsg", "no such service"}})};
    return {200, ResultOf(it->second)};
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::pair<int, std::string> answer;
    if (r.path == "/cgi-bin/aibot/cli/get_cli_config") {
      answer = Credential(r);
    } else {
      Call call{r.method, r.path, r.Header("Authorization"), r.Header("X-Long-Poll-TaskId"), r.body, Json(), {}, {}};
      if (r.Header("Content-Type").starts_with("multipart/")) ParseMultipart(r, call);
      else if (auto body = json::Parse(r.body); body && body->is_object())
        if (auto inner = json::Parse(json::GetString(*body, "payload"))) call.payload = std::move(*inner);
      // The handler is copied under the lock and called after its release, so it may itself use
      // the public methods that lock mu_. Discovery also locks and relies on the same release.
      Handler handler;
      bool valid = false;
      size_t n = 0;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        auto it = handlers_.find(r.path);
        if (it != handlers_.end()) handler = it->second;
        valid = TokenValid(call.authorization);
        // The count includes this call, so an upload recorded third answers media-3 and ids do not
        // repeat.
        n = calls_.size();
      }
      if (r.path == "/cli/service/discovery") answer = Discovery(call);
      else if (!valid) answer = {200, Expired()};
      else if (handler) answer = handler(call);
      else if (r.path == "/cli/file/upload")
        answer = {200, ResultOf(Json{{"media_id", "media-" + std::to_string(n)}})};
      else answer = {404, R"({"errcode":404,"errmsg":"no such path"})"};
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(answer.first);
    w.Write(answer.second);
  }

  std::string bot_id_;
  std::string secret_;
  mutable std::mutex mu_;
  int exchanges_ = 0;
  // Accepted numbers run from valid_from_ to exchanges_; 1 to 0 at the start is an empty range.
  int valid_from_ = 1;
  int discovery_failures_ = 0;
  std::string credential_answer_;
  Json catalog_ = Json{{"items", Json::array()}};
  std::map<std::string, Json> services_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  // Declared last so it is destroyed first, while the members its request callback uses still
  // exist.
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
