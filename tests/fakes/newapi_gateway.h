/*
 * Runs an HTTP server whose single handler, Serve, plays the gateway from maps held in memory. A
 * request first waits out any configured delay, then holds mu_ until its answer is written, so
 * requests change the state one at a time and the test's accessors see it between requests. Log-in
 * comes first: it stores a session that Caller later matches against the cookie and the
 * New-Api-User header. Token routes are open to whichever account is logged in, and what follows
 * them needs user 1. Many refusals come back as HTTP 200 with "success": false, so a client has to
 * read the body as well as the status.
 */
#pragma once
// A stand-in for the model gateway on a loopback port: log-in with a Set-Cookie session, users
// (create, search, update, read, add quota), tokens (created without their key in the answer,
// revealed by id, listed), and the model list. The administrator is user 1; every
// administration request must carry its session cookie and "New-Api-User: 1".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace orv::fakes {

class NewAPIGateway {
 public:
  struct Account {
    int64_t id = 0;
    std::string username;
    std::string password;
    std::string display_name;
    int64_t quota = 0;
    int64_t used_quota = 0;
  };
  // One accepted add_quota action: the amount added, not the resulting balance. Refused actions
  // leave no record.
  struct QuotaAdd {
    int64_t id = 0;
    int64_t value = 0;
  };

  explicit NewAPIGateway(std::string admin_name = "root", std::string admin_password = "root-pass")
      : admin_name_(std::move(admin_name)), admin_password_(std::move(admin_password)) {
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, so the address is known only after Listen; URL
    // reads it back from the server.
    options.address = "127.0.0.1:0";
    options.base = Context::Background();
    server_ = std::make_unique<http::Server>(options, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    if (auto ok = server_->Listen(); !ok) ADD_FAILURE() << "fake gateway: " << ok.error().message;
    server_->ServeInBackground();
  }
  ~NewAPIGateway() {
    // Serve rereads this value every 20 ms, so zeroing it first lets delayed requests finish
    // instead of using up the shutdown timeout.
    hang_ms_ = 0;
    (void)server_->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
  }

  std::string URL() const { return "http://" + server_->BoundAddress(); }
  const std::string& AdminName() const { return admin_name_; }
  const std::string& AdminPassword() const { return admin_password_; }

  // Every request waits this long before it is answered.
  void HangFor(std::chrono::milliseconds ms) { hang_ms_ = ms.count(); }
  // The add-quota action answers "success": false from now on.
  void RefuseQuota(bool refuse) { refuse_quota_ = refuse; }
  void SetModels(Json models) {
    std::lock_guard lock(mu_);
    models_ = std::move(models);
  }
  // The display name starts as the username. Names are not checked for duplicates here, unlike in
  // the create route. The reference stays valid while more accounts are added, since std::map does
  // not move its nodes, but access through it happens after mu_ has been released.
  Account& AddAccount(const std::string& username, const std::string& password, int64_t quota) {
    std::lock_guard lock(mu_);
    Account a{next_id_++, username, password, username, quota, 0};
    return accounts_[a.id] = a;
  }
  // Returns a copy, so later requests do not change it. The administrator has no entry in
  // accounts_ and is not found unless a test adds an account of that name.
  std::optional<Account> Find(const std::string& username) const {
    std::lock_guard lock(mu_);
    for (const auto& [id, a] : accounts_)
      if (a.username == username) return a;
    return std::nullopt;
  }
  std::vector<QuotaAdd> QuotaAdds() const {
    std::lock_guard lock(mu_);
    return adds_;
  }
  // Keys of the tokens issued, in order, without "sk-".
  std::vector<std::string> TokenKeys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& t : tokens_) out.push_back(t.key);
    return out;
  }
  // The key is method, space, path, as in "POST /api/user/login"; a path never requested gives 0.
  // Requests refused with 401, 403 or 404 count too.
  int Count(const std::string& method_and_path) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(method_and_path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Token {
    int64_t id = 0;
    int64_t user_id = 0;
    std::string name;
    std::string key;
  };

  static void Reply(http::ResponseWriter& w, int status, const Json& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(json::Dump(body));
  }
  // Null data leaves the "data" field out altogether, while an empty array or object is still
  // sent.
  static Json Ok(Json data = nullptr) {
    Json j = Json::object();
    j["success"] = true;
    j["message"] = "";
    if (!data.is_null()) j["data"] = std::move(data);
    return j;
  }
  static Json No(const std::string& message) {
    Json j = Json::object();
    j["success"] = false;
    j["message"] = message;
    return j;
  }
  static Json AccountJson(const Account& a) {
    Json j = Json::object();
    j["id"] = a.id;
    j["username"] = a.username;
    j["display_name"] = a.display_name;
    j["quota"] = a.quota;
    j["used_quota"] = a.used_quota;
    return j;
  }

  // The account id of the request's session when it also names that id in New-Api-User.
  int64_t Caller(const http::Request& r) const {
    // Runs with mu_ already held by Serve. The cookie header must start with "session=" and
    // everything after it is taken as the session, so a client that sends "lang=zh" along with it
    // is not recognised. 0 means no valid caller, which works because ids start at 1.
    std::string cookie = r.Header("Cookie");
    const std::string prefix = "session=";
    if (cookie.rfind(prefix, 0) != 0) return 0;
    auto it = sessions_.find(cookie.substr(prefix.size()));
    if (it == sessions_.end() || std::to_string(it->second) != r.Header("New-Api-User")) return 0;
    return it->second;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) {
    // Sleeps before taking mu_, so a delayed request blocks neither the others nor the test. Steps
    // are whole 20 ms: a delay of 50 sleeps three times, 60 ms in total.
    for (int64_t waited = 0; waited < hang_ms_; waited += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Held to the end of the request, through LogIn, Caller and Tokens. std::mutex is not
    // recursive, so none of them may lock it again or call a public accessor such as Find or
    // Count.
    std::lock_guard lock(mu_);
    ++counts_[r.method + " " + r.path];
    auto body = json::Parse(r.body);
    const Json in = body && body->is_object() ? *body : Json::object();
    if (r.method == "POST" && r.path == "/api/user/login") return LogIn(w, in);

    const int64_t caller = Caller(r);
    if (caller == 0) return Reply(w, 401, No("未登录"));
    const bool admin = caller == 1;
    // Must stay ahead of the administrator check, because ordinary accounts manage their own
    // tokens.
    if (r.path.rfind("/api/token/", 0) == 0) return Tokens(w, r, caller);
    if (!admin) return Reply(w, 403, No("权限不足"));

    if (r.method == "POST" && r.path == "/api/user/") {
      const std::string name = json::GetString(in, "username");
      for (const auto& [id, a] : accounts_)
        if (a.username == name) return Reply(w, 200, No("username already EXISTS"));
      Account a{next_id_++, name, json::GetString(in, "password"), json::GetString(in, "display_name"), 0, 0};
      accounts_[a.id] = a;
      // The answer carries no id; a client learns it through the search route.
      return Reply(w, 200, Ok());
    }
    if (r.method == "GET" && r.path == "/api/user/search") {
      Json items = Json::array();
      // Substring match, so "bob" also finds "bobby" and an empty keyword finds every account. A
      // client wanting one user must compare the names itself.
      for (const auto& [id, a] : accounts_)
        if (a.username.find(r.Query("keyword")) != std::string::npos) items.push_back(AccountJson(a));
      Json data = Json::object();
      data["items"] = std::move(items);
      return Reply(w, 200, Ok(std::move(data)));
    }
    if (r.method == "PUT" && r.path == "/api/user/") {
      auto it = accounts_.find(json::GetInt(in, "id"));
      if (it == accounts_.end()) return Reply(w, 200, No("用户不存在"));
      it->second.password = json::GetString(in, "password");
      it->second.display_name = json::GetString(in, "display_name");
      it->second.quota = json::GetInt(in, "quota");  // the quota sent replaces the one held
      return Reply(w, 200, Ok());
    }
    if (r.method == "POST" && r.path == "/api/user/manage") {
      auto it = accounts_.find(json::GetInt(in, "id"));
      // Checked before anything changes, so a refusal leaves both the quota and adds_ as they
      // were.
      if (refuse_quota_ || it == accounts_.end() || json::GetString(in, "action") != "add_quota")
        return Reply(w, 200, No("操作失败"));
      it->second.quota += json::GetInt(in, "value");
      adds_.push_back(QuotaAdd{it->first, json::GetInt(in, "value")});
      return Reply(w, 200, Ok());
    }
    // Has to come after the search route, which shares this prefix: "search" would be read as id 0
    // and answered as an unknown user. The prefix is 10 characters long, so "/api/user/12" gives
    // 12.
    if (r.method == "GET" && r.path.rfind("/api/user/", 0) == 0) {
      auto it = accounts_.find(std::atoll(r.path.substr(10).c_str()));
      if (it == accounts_.end()) return Reply(w, 200, No("用户不存在"));
      return Reply(w, 200, Ok(AccountJson(it->second)));
    }
    if (r.method == "GET" && r.path == "/api/pricing") return Reply(w, 200, Ok(models_));
    Reply(w, 404, No("not found"));
  }

  void LogIn(http::ResponseWriter& w, const Json& in) {
    const std::string name = json::GetString(in, "username");
    const std::string password = json::GetString(in, "password");
    int64_t id = 0;
    if (name == admin_name_ && password == admin_password_) id = 1;
    // Runs even after the administrator matched, so an account with the same name and password
    // takes over the id; among several matches the highest id wins.
    for (const auto& [aid, a] : accounts_)
      if (a.username == name && a.password == password) id = aid;
    if (id == 0) return Reply(w, 200, No("用户名或密码错误"));
    // The counter makes each log-in's session distinct, and earlier ones stay valid: the
    // administrator logging in first gets "s1x1", then user 2 gets "s2x2".
    const std::string session = "s" + std::to_string(++session_seq_) + "x" + std::to_string(id);
    sessions_[session] = id;
    // An unrelated cookie is sent first, so a client that simply keeps the first Set-Cookie ends
    // up without a session.
    w.Header().Add("Set-Cookie", "lang=zh; Path=/");
    w.Header().Add("Set-Cookie", "session=" + session + "; Path=/; HttpOnly");
    Reply(w, 200, Ok());
  }

  void Tokens(http::ResponseWriter& w, const http::Request& r, int64_t caller) {
    if (r.method == "POST" && r.path == "/api/token/") {
      auto in = json::Parse(r.body);
      // Braced initialisers are evaluated left to right, so next_token_ has already grown when the
      // key is built: the first token, made by user 2, has id 1 and key "k2t15838" (2 * 7919).
      Token t{next_token_++, caller, in ? json::GetString(*in, "name") : "", "k" + std::to_string(caller) + "t" +
                                                                                 std::to_string(next_token_ * 7919)};
      tokens_.push_back(t);
      Json data = Json::object();
      data["id"] = t.id;
      return Reply(w, 200, Ok(std::move(data)));
    }
    if (r.method == "GET" && r.path == "/api/token/") {
      Json items = Json::array();
      for (const auto& t : tokens_) {
        if (t.user_id != caller) continue;
        Json j = Json::object();
        j["id"] = t.id;
        j["name"] = t.name;
        // The list masks the key; only the "/key" route below reveals it.
        j["key"] = "sk-****";
        items.push_back(std::move(j));
      }
      Json data = Json::object();
      data["items"] = std::move(items);
      return Reply(w, 200, Ok(std::move(data)));
    }
    for (const auto& t : tokens_) {
      // Another account's token falls through to the same 404 as an id that does not exist.
      if (r.method == "POST" && r.path == "/api/token/" + std::to_string(t.id) + "/key" && t.user_id == caller) {
        Json data = Json::object();
        data["key"] = t.key;
        return Reply(w, 200, Ok(std::move(data)));
      }
    }
    Reply(w, 404, No("not found"));
  }

  std::string admin_name_;
  std::string admin_password_;
  // This and refuse_quota_ are atomic because tests set them without taking mu_, and the delay
  // loop reads this one before locking.
  std::atomic<int64_t> hang_ms_{0};
  std::atomic<bool> refuse_quota_{false};
  mutable std::mutex mu_;
  // Starts at 2 because id 1 belongs to the administrator, who exists only as a name and password.
  int64_t next_id_ = 2;
  int64_t next_token_ = 1;
  int64_t session_seq_ = 0;
  std::map<int64_t, Account> accounts_;
  std::map<std::string, int64_t> sessions_;
  std::vector<Token> tokens_;
  std::vector<QuotaAdd> adds_;
  std::map<std::string, int> counts_;
  Json models_ = Json::array();
  // Declared last, so it is destroyed first, before the state its handler reaches through the
  // captured this.
  std::unique_ptr<http::Server> server_;
};

}  // namespace orv::fakes
