#pragma once
// A stand-in for the Feishu account service's app registration on a loopback port: the device
// flow's "begin" and "poll" on "/oauth/v1/app/registration", served for the Feishu brand at the
// root and for the Lark brand under "/larksuite". Every call is recorded with its form. "begin"
// answers a device code and a code address; each "poll" takes the next scripted answer, and
// with none left answers 400 {"error": "authorization_pending"}, as the service does while the
// user has not scanned.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

class FeishuAccounts {
 public:
  struct Call {
    std::string path;
    std::string content_type;
    std::map<std::string, std::string> form;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  static constexpr const char* kLarkPrefix = "/larksuite";

  FeishuAccounts() {
    http::ServerOptions options;
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake Feishu accounts: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~FeishuAccounts() { (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))); }

  std::string URL() const { return "http://" + server_->BoundAddress(); }
  std::string LarkURL() const { return URL() + kLarkPrefix; }

  void SetBegin(Answer answer) {
    std::lock_guard lock(mu_);
    begin_ = std::move(answer);
  }
  void QueuePoll(Answer answer) {
    std::lock_guard lock(mu_);
    polls_.push_back(std::move(answer));
  }
  void QueuePollJson(const Json& body, int status = 200) { QueuePoll(Answer{status, json::Dump(body)}); }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> Polls() const {
    std::vector<Call> out;
    for (auto& c : Calls())
      if (c.form["action"] == "poll") out.push_back(c);
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Call call{r.path, r.Header("Content-Type"), {}};
    for (const std::string& pair : str::Split(r.body, "&")) {
      const size_t eq = pair.find('=');
      auto key = http::QueryUnescape(pair.substr(0, eq));
      auto value = http::QueryUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (key && value) call.form[*key] = *value;
    }
    Answer answer{404, "{}"};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      const bool known = r.method == "POST" && (r.path == "/oauth/v1/app/registration" ||
                                                r.path == std::string(kLarkPrefix) + "/oauth/v1/app/registration");
      if (known && call.form["action"] == "begin") {
        answer = begin_;
      } else if (known && call.form["action"] == "poll") {
        answer = Answer{400, R"({"error":"authorization_pending"})"};
        if (!polls_.empty()) {
          answer = polls_.front();
          polls_.pop_front();
        }
      }
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(answer.status);
    w.Write(answer.body);
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Answer begin_{200, json::Dump(Json{{"device_code", "device-1"},
                                    {"verification_uri", "https://scan.example/verify"},
                                    {"verification_uri_complete", "https://scan.example/verify?from=web&user_code=WXYZ"},
                                    {"user_code", "WXYZ"},
                                    {"interval", 5},
                                    {"expires_in", 300}})};
  std::deque<Answer> polls_;
};

}  // namespace orv::fakes
