/*
 * Gives route tests a second user and shortcuts for putting rows into the database and reading
 * them back, so that a route's answer can be compared with what is stored. SetUp runs the base
 * fixture's SetUp first, and only then inserts the second user and gets its token. The helpers
 * check with EXPECT, so after a failure the test goes on with a stand-by value.
 */
#pragma once
// A real server with two signed-in users and sessions and messages written straight into its
// database.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modules/agent/model/session.h"
#include "platform/crypto/crypto.h"
#include "support/backoffice_fixture.h"

namespace orv::test {

class SessionRoutesTest : public BackofficeTest {
 protected:
  void SetUp() override {
    BackofficeTest::SetUp();
    other_id_ = InsertUser("other", "secret456");
    other_ = Token(other_id_, "other");
  }

  // A session of the user, changed by edit before it is stored.
  agent::model::Session AddSession(int64_t user_id, const std::function<void(agent::model::Session&)>& edit = {}) {
    agent::model::Session s;
    s.session_id = crypto::RandomUUID();
    s.user_id = user_id;
    s.name = "s";
    s.last_activity = Time::Now();
    // Runs after the defaults are set, so edit can replace any of them, even session_id.
    if (edit) edit(s);
    EXPECT_TRUE(agent::model::InsertSession(DB(), s));
    return s;
  }

  agent::model::Message AddMessage(const std::string& session_id, const std::string& role, const std::string& content) {
    agent::model::Message m;
    m.message_id = crypto::RandomUUID();
    m.session_id = session_id;
    m.role = role;
    m.content_json = content;
    EXPECT_TRUE(db::Insert(DB(), agent::model::MessageModel(), m));
    return m;
  }

  agent::model::Session Stored(const std::string& session_id) {
    auto s = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s) << session_id;
    // A missing row gives a blank session, so the caller never reads an empty optional.
    return s.value_or(agent::model::Session{});
  }

  int64_t Count(const std::string& table, const std::string& session_id) {
    // A table name cannot be bound as a parameter, so it is joined into the text; pass literals.
    auto rows = DB().Query("SELECT COUNT(*) AS n FROM " + table + " WHERE session_id = ?", {db::V(session_id)});
    EXPECT_TRUE(rows);
    // No real count is -1, so a failed query cannot pass for an empty table.
    return rows && !rows->empty() ? rows->front().Int("n") : -1;
  }

  // As the plain user; the answer must be 200 and is returned parsed.
  Json As(const std::string& token, const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = body.is_null() ? Call(method, path, token) : Call(method, path, token, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return Parse(r);
  }
  Json Mine(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return As(user_, method, path, body);
  }

  static std::string SessionPath(const std::string& id) { return "/api/agent/sessions/" + id; }

  int64_t other_id_ = 0;
  std::string other_;
};

}  // namespace orv::test
