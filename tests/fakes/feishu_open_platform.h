#pragma once
// A stand-in for the Feishu open platform on a loopback port: the tenant-token endpoint, the
// document create and the permission members, each with the platform's JSON. Every request is
// recorded (method, raw path, query, headers, body); a test scripts the answer of a method and
// path (status, body, extra headers such as a redirect's Location) in place of the default.
// Any other path answers {"code": 0, "data": {}, "msg": "success"}.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

class FeishuOpenPlatform {
 public:
  struct Call {
    std::string method;
    std::string raw_path;
    std::string raw_query;
    std::map<std::string, std::string> headers;  // first value of each, name in lower case
    std::string body;
    Json json;  // the body decoded, null when it is no JSON
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  static constexpr const char* kAppID = "cli_fake_app";
  static constexpr const char* kAppSecret = "fake-app-secret-7d1c";

  FeishuOpenPlatform() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake Feishu open platform: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~FeishuOpenPlatform() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // The answer of method + raw path from now on (every time until cleared).
  void Script(const std::string& method, const std::string& raw_path, Answer answer) {
    std::lock_guard lock(mu_);
    scripted_[method + " " + raw_path] = std::move(answer);
  }
  // The "expire" of the token answers; null leaves it out.
  void SetTokenExpire(Json expire) {
    std::lock_guard lock(mu_);
    expire_ = std::move(expire);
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
  // The tokens handed out so far, in order.
  std::vector<std::string> IssuedTokens() const {
    std::lock_guard lock(mu_);
    return issued_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Call call{r.method, r.raw_path, r.raw_query, {}, r.body, nullptr};
    for (const char* name : {"Authorization", "Content-Type"}) {
      std::string value = r.Header(name);
      if (!value.empty()) call.headers[str_lower(name)] = value;
    }
    if (auto parsed = json::Parse(r.body)) call.json = std::move(*parsed);
    std::optional<Answer> scripted;
    Json expire;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      if (auto it = scripted_.find(r.method + " " + r.raw_path); it != scripted_.end()) scripted = it->second;
      expire = expire_;
    }
    if (scripted) return Write(w, *scripted);
    Write(w, {200, json::Dump(DefaultAnswer(call, expire)), {}});
  }

  Json DefaultAnswer(const Call& call, const Json& expire) {
    if (call.method == "POST" && call.raw_path == "/open-apis/auth/v3/tenant_access_token/internal/") {
      if (json::GetString(call.json, "app_id") != kAppID || json::GetString(call.json, "app_secret") != kAppSecret)
        return {{"code", 10014}, {"msg", "app secret invalid"}};
      std::lock_guard lock(mu_);
      std::string token = "t-fake-tenant-" + std::to_string(issued_.size() + 1);
      issued_.push_back(token);
      Json answer = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}};
      if (!expire.is_null()) answer["expire"] = expire;
      return answer;
    }
    if (call.method == "POST" && call.raw_path == "/open-apis/docx/v1/documents") {
      std::lock_guard lock(mu_);
      const std::string id = "doxcnFake" + std::to_string(++documents_);
      return {{"code", 0},
              {"msg", "success"},
              {"data", {{"document", {{"document_id", id}, {"revision_id", 1}, {"title", json::GetString(call.json, "title")}}}}}};
    }
    if (call.method == "POST" && call.raw_path.starts_with("/open-apis/drive/v1/permissions/") &&
        call.raw_path.ends_with("/members"))
      return {{"code", 0}, {"msg", "Success"}, {"data", {{"member", call.json}}}};
    return {{"code", 0}, {"msg", "success"}, {"data", Json::object()}};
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
  std::vector<Call> calls_;
  std::map<std::string, Answer> scripted_;
  std::vector<std::string> issued_;
  Json expire_ = 7200;
  int documents_ = 0;
};

}  // namespace orv::fakes
