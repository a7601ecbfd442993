#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "modules/agent/model/role.h"
#include "records_fixture.h"

namespace orv::test {
namespace {

using agent::model::Session;

class DesktopPetTest : public SessionRoutesTest {
 protected:
  static constexpr const char* kPath = "/api/agent/desktop-pet/session";

  agent::model::Role DefaultRole() {
    auto role = db::Query(DB(), agent::model::RoleModel()).Where("role_id = ?", {db::V("default-assistant")}).First();
    EXPECT_TRUE(role);
    return role.value_or(agent::model::Role{});
  }

  Session Primary(const char* name, const char* activity, const std::string& config = "{}") {
    return AddSession(user_id_, [&](Session& s) {
      s.name = name;
      s.is_primary = true;
      s.last_activity = *Time::Parse(activity);
      s.config_json = config;
    });
  }

  int64_t SessionCount(int64_t user_id) {
    auto n = db::Query(DB(), agent::model::SessionModel()).Where("user_id = ?", {db::V(user_id)}).Count();
    return n.value_or(-1);
  }
};

TEST_F(DesktopPetTest, GetNeverCreatesAndPostCreatesWithTheDefaultRole) {
  EXPECT_EQ(Mine("GET", kPath), Json({{"session_id", ""}}));
  EXPECT_EQ(SessionCount(user_id_), 0);

  const auto role = DefaultRole();
  Json created = Mine("POST", kPath);
  EXPECT_EQ(created["role_id"], "default-assistant");
  EXPECT_EQ(created["name"], role.name);
  EXPECT_EQ(created["role_name"], role.name);
  EXPECT_EQ(created["role_color"], role.color);
  EXPECT_EQ(created["role_avatar_url"], role.avatar_url);  // a text, also when empty
  EXPECT_EQ(created["runtime"], "zede");
  EXPECT_EQ(created["type"], "ai");
  EXPECT_EQ(created["max_turns"], 2000);
  EXPECT_EQ(created["is_primary"], false);
  EXPECT_EQ(created["config"]["permission_mode"], "bypassPermissions");
  EXPECT_TRUE(created["config"]["enabled_skills"].is_array());
  EXPECT_EQ(SessionCount(user_id_), 1);

  EXPECT_EQ(Mine("GET", kPath)["session_id"], created["session_id"]);
  EXPECT_EQ(Mine("POST", kPath)["session_id"], created["session_id"]);
  EXPECT_EQ(SessionCount(user_id_), 1);
  EXPECT_EQ(As(other_, "GET", kPath), Json({{"session_id", ""}}));
}

TEST_F(DesktopPetTest, ConcurrentPostsMakeOneSession) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < ids.size(); ++i) {
    callers.emplace_back([&, i] {
      auto r = Call("POST", kPath, user_);
      EXPECT_EQ(r.status, 200) << r.body;
      ids[i] = json::GetString(Parse(r), "session_id");
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(SessionCount(user_id_), 1);
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_FALSE(ids.front().empty());
}

TEST_F(DesktopPetTest, PrimarySessionBoundToAChannelIsSkipped) {
  Primary("bound", "2024-05-01T00:00:00Z", R"({"source":" FeiShu "})");
  Primary("older", "2024-01-01T00:00:00Z");
  Primary("newer", "2024-03-01T00:00:00Z");
  Primary("flow", "2024-04-01T00:00:00Z");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = 'flow' WHERE name = 'flow'"));
  for (const char* method : {"GET", "POST"}) {
    Json pet = Mine(method, kPath);
    EXPECT_EQ(pet["name"], "newer") << method;
    // No role: the stored role keys stay as they are.
    EXPECT_EQ(pet["role_name"], nullptr);
    EXPECT_EQ(pet["role_color"], nullptr);
  }
}

TEST_F(DesktopPetTest, PrimarySessionShowsItsRolesCurrentFace) {
  const auto role = DefaultRole();
  Primary("p", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET role_id = ' default-assistant ', role_name = 'stale'"));
  ASSERT_TRUE(DB().Exec("UPDATE agent_roles SET avatar_url = '/new.png' WHERE role_id = 'default-assistant'"));
  Json pet = Mine("GET", kPath);
  EXPECT_EQ(pet["name"], "p");
  EXPECT_EQ(pet["role_name"], role.name);
  EXPECT_EQ(pet["role_avatar_url"], "/new.png");
  EXPECT_EQ(pet["role_color"], role.color);
}

TEST_F(DesktopPetTest, PinnedDefaultRoleSessionIsPreferred) {
  auto with_role = [&](const char* name, bool pinned, const char* activity, const char* runtime = "zede") {
    AddSession(user_id_, [&](Session& s) {
      s.name = name;
      s.role_id = "default-assistant";
      s.runtime = runtime;
      s.is_pinned = pinned;
      if (pinned) s.pinned_at = *Time::Parse("2024-01-01T00:00:00Z");
      s.last_activity = *Time::Parse(activity);
    });
  };
  with_role("pinned", true, "2024-01-01T00:00:00Z");
  with_role("recent", false, "2024-06-01T00:00:00Z");
  with_role("other-runtime", true, "2024-07-01T00:00:00Z", "acp:x");
  AddSession(user_id_, [](Session& s) {
    s.name = "channel";
    s.role_id = "default-assistant";
    s.is_pinned = true;
    s.pinned_at = *Time::Parse("2024-09-01T00:00:00Z");
    s.config_json = R"({"source":"qq"})";
  });
  EXPECT_EQ(Mine("GET", kPath)["name"], "pinned");
  EXPECT_EQ(Mine("POST", kPath)["name"], "pinned");
  EXPECT_EQ(SessionCount(user_id_), 4);
}

TEST_F(DesktopPetTest, MissingDefaultRole) {
  ASSERT_TRUE(DB().Exec("DELETE FROM agent_roles WHERE role_id = 'default-assistant'"));
  EXPECT_EQ(Mine("GET", kPath), Json({{"session_id", ""}}));
  auto r = Call("POST", kPath, user_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(SessionCount(user_id_), 0);
  EXPECT_EQ(Call("POST", kPath, "").status, 401);
}

}  // namespace
}  // namespace orv::test
