/*
 * Each test gets its own server_, built from settings text in the constructor before SetUp runs.
 * SetUp then works on that server's database and secret key directly, finding the admin row,
 * inserting a second user and minting a token for each, so no login request is made. Tests pass
 * those tokens to Call, or use Ok for the admin's successful requests. Multipart stands apart and
 * builds upload bodies from FormPart values that Call can send.
 */
#pragma once
// A real server with a signed-in administrator and a plain user, and JSON and multipart
// requests against it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/auth/auth.h"
#include "common/auth/password/password.h"
#include "common/identity/user.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/test_server.h"
#include "support/test_support.h"

namespace orv::test {

inline constexpr const char* kAdminPassword = "Adm1nSecret";

class BackofficeTest : public ::testing::Test {
 protected:
  // extra_ini is appended after the password line, so a derived fixture passes further settings as
  // whole lines.
  explicit BackofficeTest(const std::string& extra_ini = "")
      : server_(std::string("admin_initial_password = ") + kAdminPassword + "\n" + extra_ini) {}

  void SetUp() override {
    auto& db = DB();
    auto admin = db::Query(db, identity::UserModel()).Where("username = ?", {db::V("admin")}).First();
    ASSERT_TRUE(admin);
    admin_id_ = admin->id;
    admin_ = Token(admin_id_, "admin");
    user_id_ = InsertUser("plain", "secret123");
    user_ = Token(user_id_, "plain");
  }

  db::Database& DB() { return *server_.server().Database(); }

  int64_t InsertUser(const std::string& name, const std::string& password) {
    identity::User u;
    u.username = name;
    u.password_hash = *auth::HashPassword(password);
    EXPECT_TRUE(db::Insert(DB(), identity::UserModel(), u));
    // The id is read back from u, which relies on Insert having stored the new row's id there.
    return u.id;
  }

  std::string Token(int64_t id, const std::string& name) {
    auto t = auth::CreateToken(server_.server().Settings().Sys.SecretKey, static_cast<uint64_t>(id), name,
                               std::chrono::hours(1));
    EXPECT_TRUE(t);
    // After a failed creation the empty string makes Call send the request with no Authorization
    // header.
    return t ? *t : "";
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "", const std::string& content_type = "application/json") {
    HttpRequest req;
    req.method = method;
    req.url = server_.URL(path);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", content_type);
    req.body = body;
    return Fetch(req);
  }
  HttpResponse Call(const std::string& method, const std::string& path, const std::string& token, const Json& body) {
    return Call(method, path, token, json::Dump(body));
  }
  // As admin; the answer must be 200 and is returned parsed.
  Json Ok(const std::string& method, const std::string& path, const Json& body = nullptr) {
    // A null body takes the string overload, so neither a body nor a Content-Type is sent.
    auto r = body.is_null() ? Call(method, path, admin_) : Call(method, path, admin_, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return Parse(r);
  }

  static Json Parse(const HttpResponse& r) {
    auto j = json::Parse(r.body);
    // Text that is not JSON gives a default Json, without failing the test here.
    return j ? *j : Json();
  }
  static std::string Detail(const HttpResponse& r) { return json::GetString(Parse(r), "detail"); }

  TestServer server_;
  int64_t admin_id_ = 0;
  int64_t user_id_ = 0;
  std::string admin_;
  std::string user_;
};

// An empty filename or content_type leaves that piece out of the part's headers.
struct FormPart {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
};

// A multipart/form-data body and its Content-Type.
inline std::pair<std::string, std::string> Multipart(const std::vector<FormPart>& parts) {
  // The boundary is fixed, so no part's data may contain it.
  const std::string boundary = "----orvaneboundary7MA4YWxkTrZu0gW";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
    body += "\r\n" + p.data + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  // The content type comes first, while Call takes the body before it.
  return {"multipart/form-data; boundary=" + boundary, body};
}

}  // namespace orv::test
