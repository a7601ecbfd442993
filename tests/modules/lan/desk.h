#pragma once
// One desktop for the LAN tests: a real server with its administrator signed in.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/auth/auth.h"
#include "modules/lan/contacts.h"
#include "modules/lan/lan.h"
#include "platform/db/mapper.h"
#include "support/test_server.h"

namespace orv::lan {

struct Desk {
  explicit Desk(const std::string& cache_home = "", const std::string& extra_ini = "")
      : server("admin_initial_password = Adm1nSecret\n" + extra_ini, cache_home) {
    auto admin = db::Query(DB(), identity::UserModel()).Where("username = ?", {db::V("admin")}).First();
    admin_id = admin->id;
    token = *auth::CreateToken(server.server().Settings().Sys.SecretKey, static_cast<uint64_t>(admin_id), "admin",
                               std::chrono::hours(1));
  }
  db::Database& DB() { return *server.server().Database(); }
  Manager& M() { return *ManagerOf(server.server().Context()); }
  std::string PeerURL(const std::string& path) { return "https://127.0.0.1:" + std::to_string(M().Port()) + path; }

  test::HttpResponse Call(const std::string& method, const std::string& path, const Json& body = nullptr,
                          bool signed_in = true) {
    test::HttpRequest req;
    req.method = method;
    req.url = server.URL(path);
    if (signed_in) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = json::Dump(body);
    }
    return test::Fetch(req);
  }
  static Json Parse(const test::HttpResponse& r) {
    auto j = json::Parse(r.body);
    return j ? *j : Json();
  }
  static std::string Detail(const test::HttpResponse& r) { return json::GetString(Parse(r), "detail"); }

  // The owner signs in; what that starts (the owner's profile into the conversations) ends first.
  void SignIn() {
    ASSERT_EQ(Call("GET", "/api/lan/status").status, 200);
    M().WaitForTasks();
  }

  // The owner signs in, and the node at endpoint becomes a trusted contact on the network.
  void TrustNearby(const std::string& node_id, const std::string& endpoint, const std::string& name = "Peer") {
    SignIn();
    ASSERT_TRUE(UpsertContact(DB(), admin_id, node_id,
                              {.display_name = name, .endpoint = endpoint, .cert_fingerprint = node_id,
                               .trust_state = "trusted", .direction = "outgoing"}));
    M().ObserveNode({.node_id = node_id, .display_name = name, .endpoint = endpoint, .cert_fingerprint = node_id});
    M().WaitForTasks();
  }

  test::TestServer server;
  int64_t admin_id = 0;
  std::string token;
};

// Waits (up to 20 s) until done() holds; background work has its own pace.
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace orv::lan
