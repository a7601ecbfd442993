/*
 * Starts the server through the base fixture, puts one shared ScriptedRuntime in place of the
 * built-in one, and offers helpers that insert rows without going through the routes. A test
 * usually makes a session, adds messages to it with times from At, calls a route under Path and
 * looks at the row again with Reload.
 */
#pragma once
// A real server with a signed-in user, sessions and messages written straight into its
// database, and a scripted runtime standing in for "zede" that reports whether it generates.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "modules/agent/model/session.h"
#include "modules/agent/kit/registry.h"
#include "platform/crypto/crypto.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::session {

class ScriptedRuntime : public contract::Runtime {
 public:
  // Atomic because a test may set it while a server thread asks for the status.
  std::atomic<bool> generating = false;

  Result<> ApproveTool(const std::string&, const Json&) override { return Ok(); }
  Json GenerationStatus(const std::string&) override {
    // Read once, so the three fields agree even if the flag changes meanwhile.
    bool g = generating;
    return {{"status", g ? "streaming" : "idle"}, {"is_generating", g}, {"generating", g}};
  }
  bool Interrupt(const std::string&) override { return false; }
  std::string Name() const override { return "zede"; }
  Json PendingApproval(const std::string&) override { return {{"pending", false}, {"approval", nullptr}}; }
  void Replay(const ContextPtr&, const std::string&, const contract::EmitFunc&) override {}
  Result<> Run(const ContextPtr&, const contract::RunInput&, const contract::EmitFunc&) override { return Ok(); }
};

class SessionFixture : public test::BackofficeTest {
 protected:
  explicit SessionFixture(const std::string& extra_ini = "") : test::BackofficeTest(extra_ini) {}

  void SetUp() override {
    test::BackofficeTest::SetUp();
    // The base SetUp has to run first, as the registry is taken from its server. The factory hands
    // out the same object each time, so a flag set on runtime_ reaches the server.
    server_.server().Context().Service<kit::RuntimeRegistry>().SetBuiltinFactory([rt = runtime_] { return rt; });
  }

  model::Session NewSession(int64_t user_id, const std::string& config = "{}", const std::string& type = "ai") {
    model::Session s;
    s.session_id = crypto::RandomUUID();
    s.user_id = user_id;
    s.name = "s";
    s.session_type = type;
    s.config_json = config;
    s.runtime_state = "{}";
    s.created_at = At(0);
    s.last_activity = s.created_at;
    // A failed insert is recorded but does not stop the test, and the session is still returned.
    EXPECT_TRUE(model::InsertSession(DB(), s));
    return s;
  }

  // Seconds after a fixed instant, in UTC.
  static Time At(int64_t seconds) { return Time::FromUnix(1'780'000'000 + seconds); }

  model::Message AddMessage(const model::Session& s, const std::string& role, const Json& content, Time created) {
    model::Message m;
    m.message_id = crypto::RandomUUID();
    m.session_id = s.session_id;
    m.role = role;
    m.content_json = json::Dump(content);
    m.status = "completed";
    m.created_at = created;
    EXPECT_TRUE(db::Insert(DB(), model::MessageModel(), m));
    return m;
  }
  model::Message AddText(const model::Session& s, const std::string& role, const std::string& text, Time created) {
    return AddMessage(s, role, Json::array({{{"type", "text"}, {"text", text}}}), created);
  }

  // Looks the row up by its numeric id. A row that is gone gives an empty Session and no failure,
  // so a test of deletion can check for blank fields.
  model::Session Reload(const model::Session& s) {
    return db::FindById(DB(), model::SessionModel(), s.id).value_or(model::Session{});
  }

  // A value as the server writes it (objects with their keys sorted), for comparing whole answers.
  static Json AsWritten(const Json& value) { return json::Parse(json::Dump(value)).value_or(Json()); }

  std::string Path(const model::Session& s, const std::string& rest) {
    return "/api/agent/sessions/" + s.session_id + rest;
  }

  // Made together with the fixture, so it exists before SetUp copies the pointer into the factory.
  std::shared_ptr<ScriptedRuntime> runtime_ = std::make_shared<ScriptedRuntime>();
};

}  // namespace orv::agent::session
