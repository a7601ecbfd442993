#pragma once
// A real server whose built-in runtime is a scripted ReplyRuntime, with helpers to make roles
// and groups and to read back what the group turns stored. Each member answers by the script
// set for its role id; a member without a script answers "ok".
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/reply_runtime.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/session/content.h"
#include "modules/agent/session/stream_fixture.h"

namespace orv::agent::session {

class GroupTest : public test::BackofficeTest {
 protected:
  using Reply = test::ReplyRuntime::Reply;
  using RoleScript = std::function<Reply(const Json& payload)>;

  void SetUp() override {
    test::BackofficeTest::SetUp();
    server_.server().Context().Service<kit::RuntimeRegistry>().SetBuiltinFactory([fake = runtime_] { return fake; });
    runtime_->SetScript([this](const std::string& session_id, const Json& payload) {
      auto flow = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).Take();
      RoleScript script;
      {
        std::lock_guard lock(scripts_mu_);
        if (flow && *flow && scripts_.contains((*flow)->role_id)) script = scripts_[(*flow)->role_id];
      }
      return script ? script(payload) : test::ReplyRuntime::Text("ok");
    });
  }

  // The answer of the member with this role id.
  void Answer(const std::string& role_id, RoleScript script) {
    std::lock_guard lock(scripts_mu_);
    scripts_[role_id] = std::move(script);
  }
  void AnswerText(const std::string& role_id, const std::string& text) {
    Answer(role_id, [text](const Json&) { return test::ReplyRuntime::Text(text); });
  }

  // A system role (usable by everyone) named like its id unless a name is given.
  model::Role InsertRole(const std::string& role_id, const std::string& name = "", bool system = true,
                         std::optional<int64_t> owner = std::nullopt) {
    model::Role r;
    r.role_id = role_id;
    r.name = name.empty() ? role_id : name;
    r.prompt = "你是" + r.name;
    r.description = "成员" + r.name;
    r.runtime = "zede";
    r.is_system = system;
    r.created_by = owner;
    r.enabled_skills_json = "[]";
    EXPECT_TRUE(db::Insert(DB(), model::RoleModel(), r));
    return r;
  }

  // A group of the plain user made through the route; its session JSON.
  Json CreateGroup(const Json& body) {
    auto r = Call("POST", "/api/agent/sessions/group", user_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r);
  }

  // Writes keys into the stored config of a session.
  void SetConfig(const std::string& session_id, const Json& keys) {
    auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    ASSERT_TRUE(s);
    ASSERT_TRUE(model::UpdateSessionConfig(DB(), s->id, [&](Json& c) -> Result<> {
      for (auto it = keys.begin(); it != keys.end(); ++it) c[it.key()] = it.value();
      return {};
    }));
  }

  model::Session Session(const std::string& session_id) {
    auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s) << session_id;
    return s ? *s : model::Session{};
  }
  std::vector<model::Message> Messages(const std::string& session_id) {
    auto rows = db::Query(DB(), model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Order("id").All();
    return rows ? *rows : std::vector<model::Message>{};
  }

  // The events of one message streamed into the group.
  std::vector<Json> Stream(const std::string& session_id, const Json& body) {
    auto r = Call("POST", "/api/agent/sessions/" + session_id + "/messages/stream", user_, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Events(r.body);
  }

  std::shared_ptr<test::ReplyRuntime> runtime_ = std::make_shared<test::ReplyRuntime>("zede");
  std::mutex scripts_mu_;
  std::map<std::string, RoleScript> scripts_;
};

// The text blocks of stored content, joined.
inline std::string StoredText(const model::Message& m) {
  auto blocks = json::Parse(m.content_json);
  std::string out;
  if (blocks && blocks->is_array())
    for (const auto& b : *blocks)
      if (json::GetString(b, "type") == "text") out += json::GetString(b, "text");
  return out;
}

}  // namespace orv::agent::session
