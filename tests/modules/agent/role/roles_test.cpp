// Listing, creating, changing and deleting roles through the routes.
#include <gtest/gtest.h>

#include <algorithm>

#include "roles_fixture.h"

namespace orv::test {
namespace {

// The creator comes from the token and the system and preset flags stay off, whatever the body
// claims. The name keeps its blanks, and members left out get defaults.
TEST_F(RolesTest, CreateStoresTheBodyAsSent) {
  Json made = As(user_, "POST", "/api/agent/roles",
                 Json{{"role_id", "writer"},
                      {"name", " Writer "},
                      {"enabled_skills", Json::array({"a", 1})},
                      {"is_active", false},
                      {"is_system", true},
                      {"is_preset", true},
                      {"created_by", admin_id_}});
  // The exact count makes the test notice a member that is added to the answer or dropped from it.
  EXPECT_EQ(made.size(), 19u) << json::Dump(made);
  EXPECT_EQ(made["name"], " Writer ");
  EXPECT_EQ(made["prompt"], "");
  EXPECT_EQ(made["color"], "#3b82f6");
  EXPECT_EQ(made["runtime"], "zede");
  EXPECT_EQ(made["enabled_skills"], Json::array({"a", 1}));
  EXPECT_EQ(made["is_active"], false);
  EXPECT_EQ(made["is_system"], false);
  EXPECT_EQ(made["is_preset"], false);
  EXPECT_EQ(made["created_by"], user_id_);
  EXPECT_EQ(made["is_owned"], true);
  auto stored = Stored("writer");
  ASSERT_TRUE(stored);
  // The skills are kept as compact JSON text, with the number 1 still a number beside the text
  // "a".
  EXPECT_EQ(stored->enabled_skills_json, R"(["a",1])");
  EXPECT_FALSE(stored->is_active);
  // The list has to show the role exactly as the create answer did, member for member.
  EXPECT_EQ(Listed(user_, "writer"), made);

  // A text in place of the list stores "[]"; a taken role id is the client's clash.
  Json second = As(user_, "POST", "/api/agent/roles", Json{{"name", "n"}, {"enabled_skills", "a"}});
  EXPECT_EQ(second["enabled_skills"], Json::array());
  // No role_id was sent for this role, so the generated one is taken from the answer to find the
  // row.
  EXPECT_EQ(Stored(second["role_id"].get<std::string>())->enabled_skills_json, "[]");
  // The clash holds across users: the second user cannot see this role, yet its id is taken for
  // them too.
  auto taken = Call("POST", "/api/agent/roles", other_, Json{{"role_id", "writer"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Detail(taken), "role_id 已存在");
  // The refused create must not have taken over the existing row.
  EXPECT_EQ(Stored("writer")->created_by, user_id_);

  // An empty body and a cut-off object do not parse, while the list and the text do parse but are
  // no objects. All four get the same answer.
  for (const std::string body : {"", "[1]", "\"x\"", "{"}) {
    auto r = Call("POST", "/api/agent/roles", user_, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Detail(r), "请求参数错误");
  }
}

// The three roles differ in owner and sharing only, so the other user's two roles show that
// is_shared alone decides whether a stranger's role is listed.
TEST_F(RolesTest, ListShowsOwnSharedAndSystemRolesInIdOrder) {
  Personal("a-mine", user_id_);
  Personal("b-theirs", other_id_);
  AddRole("c-shared", [&](Role& r) { r.created_by = other_id_; r.is_shared = true; });
  Json list = As(user_, "GET", "/api/agent/roles");
  std::vector<std::string> ids;
  // Starting at 0 and asking for strictly greater ids checks the ascending order and rules out a
  // role listed twice, for example by being both owned and shared.
  int64_t last = 0;
  for (const auto& r : list) {
    ids.push_back(r["role_id"].get<std::string>());
    EXPECT_GT(r["id"].get<int64_t>(), last);
    last = r["id"].get<int64_t>();
  }
  // This role was not added by the test; it is there once the server is set up.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "default-assistant"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "a-mine"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "c-shared"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "b-theirs"), ids.end());
}

// A key that is absent leaves its field alone. For a key that is present, null means something
// different from field to field, and a wrong type refuses the whole request.
TEST_F(RolesTest, UpdateAppliesPresentKeysByType) {
  // The fields start with values other than their defaults, so that a cleared field, a reset one
  // and an untouched one can be told apart afterwards.
  Role role = AddRole("edited", [&](Role& r) {
    r.created_by = user_id_;
    r.description = "d";
    r.voice_id = "v";
    r.color = "#111111";
    r.runtime = "other";
    r.enabled_skills_json = R"(["x"])";
    r.is_public = true;
  });
  // A member of another type is refused by name and changes nothing.
  const std::string path = "/api/agent/roles/" + std::to_string(role.id);
  for (const auto& [member, value] : std::vector<std::pair<std::string, Json>>{
           {"prompt", 3}, {"voice_id", false}, {"runtime", 5}, {"is_public", "no"}}) {
    // The valid null description travels with each bad member. If members were applied one by one
    // before the check, it would clear the stored "d".
    auto r = Call("PUT", path, user_, Json{{member, value}, {"description", nullptr}});
    EXPECT_EQ(r.status, 400) << member;
    EXPECT_NE(Detail(r).find("\"" + member + "\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(Stored("edited")->description, "d");
  // Null keeps the name, clears description and voice_id, and turns the runtime from "other" back
  // to "zede". A text for the skills empties the list, is_shared is taken over, and is_system is
  // ignored.
  Json after = As(user_, "PUT", path,
                  Json{{"name", nullptr},
                       {"description", nullptr},
                       {"voice_id", nullptr},
                       {"runtime", nullptr},
                       {"enabled_skills", "x"},
                       {"is_shared", true},
                       {"is_system", true}});
  EXPECT_EQ(after["name"], "edited name");
  EXPECT_EQ(after["prompt"], "p");
  EXPECT_EQ(after["description"], "");
  EXPECT_EQ(after["voice_id"], "");
  EXPECT_EQ(after["color"], "#111111");
  EXPECT_EQ(after["runtime"], "zede");
  EXPECT_EQ(after["enabled_skills"], Json::array());
  // Neither color nor is_public was sent in the accepted update, so both keep the values the role
  // was inserted with.
  EXPECT_EQ(after["is_public"], true);
  EXPECT_EQ(after["is_shared"], true);
  EXPECT_EQ(after["is_system"], false);
  auto stored = Stored("edited");
  EXPECT_EQ(stored->description, "");
  EXPECT_EQ(stored->runtime, "zede");
  EXPECT_TRUE(stored->is_shared);

  // The routes take the text role id in the path as well as the numeric id used above.
  EXPECT_EQ(Call("PUT", "/api/agent/roles/edited", user_, std::string("[]")).status, 400);
  auto missing = Call("PUT", "/api/agent/roles/nobody", user_, Json{{"name", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Detail(missing), "角色不存在");
}

// Even the administrator cannot change the runtime of a preset role, though other fields such as
// the color stay open to change.
TEST_F(RolesTest, APresetRoleKeepsItsRuntime) {
  Preset("runtime-tool");
  // Asking for the same runtime, or none (null, read as "zede"), is accepted.
  Json same = As(admin_, "PUT", "/api/agent/roles/runtime-tool", Json{{"runtime", nullptr}, {"color", "#222222"}});
  EXPECT_EQ(same["runtime"], "zede");
  EXPECT_EQ(same["color"], "#222222");

  // The new name is valid by itself. It is sent along to show that the refusal covers the whole
  // request, and the stored name is checked below.
  auto refused = Call("PUT", "/api/agent/roles/runtime-tool", admin_, Json{{"runtime", "other"}, {"name", "renamed"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Detail(refused), "系统预置角色不能修改 Runtime");
  auto stored = Stored("runtime-tool");
  EXPECT_EQ(stored->runtime, "zede");
  EXPECT_EQ(stored->name, "runtime-tool name");

  // An empty stored runtime counts as "zede", and shows as "zede".
  Role blank = AddRole("runtime-blank", [](Role& r) {
    r.is_system = r.is_preset = true;
    r.runtime = "";
  });
  // Makes sure that the row really holds an empty runtime; had the database put in a default, the
  // checks below would prove nothing.
  ASSERT_EQ(Stored("runtime-blank")->runtime, "");
  EXPECT_EQ(Listed(user_, "runtime-blank")["runtime"], "zede");
  EXPECT_EQ(As(admin_, "PUT", "/api/agent/roles/runtime-blank", Json{{"runtime", "zede"}})["runtime"], "zede");
  // An empty text is not read as "zede" the way null is, so it counts as a change of the runtime
  // and is refused.
  EXPECT_EQ(Call("PUT", "/api/agent/roles/runtime-blank", admin_, Json{{"runtime", ""}}).status, 403);
}

// Sessions hold their own copy of the role's avatar, found by role_id and not by owner. The
// sessions of both users on "painter" must follow, and the one on "bystander" must not.
TEST_F(RolesTest, AvatarChangeReachesTheRolesSessions) {
  Role role = Personal("painter", user_id_);
  Personal("bystander", user_id_);
  auto own = AddSession(user_id_, "painter");
  auto foreign = AddSession(other_id_, "painter");
  auto unrelated = AddSession(user_id_, "bystander");

  // The name changes in the same request, so the check that the sessions keep "copied name" has a
  // change to withstand.
  As(user_, "PUT", "/api/agent/roles/painter", Json{{"avatar_url", "new.png"}, {"name", "Painter"}});
  for (const auto* s : {&own, &foreign}) {
    auto stored = StoredSession(s->session_id);
    EXPECT_EQ(stored.role_avatar_url, "new.png");
    EXPECT_EQ(stored.role_name, "copied name") << "only the avatar is copied";
  }
  EXPECT_EQ(StoredSession(unrelated.session_id).role_avatar_url, "old.png");

  // Clearing the avatar clears the copies too.
  As(user_, "PUT", "/api/agent/roles/" + std::to_string(role.id), Json{{"avatar_url", nullptr}});
  // This update named the role by its numeric id, while sessions refer to it by the text role id,
  // so the route has to go from one to the other.
  EXPECT_EQ(StoredSession(own.session_id).role_avatar_url, "");
}

// Sessions outlive their role and keep a role_id that no longer matches a row, so code that reads
// a session has to cope with a missing role.
TEST_F(RolesTest, DeleteRemovesOnlyTheRow) {
  Role role = Personal("gone", user_id_);
  auto session = AddSession(user_id_, "gone");
  EXPECT_EQ(As(user_, "DELETE", "/api/agent/roles/" + std::to_string(role.id)), (Json{{"success", true}}));
  EXPECT_FALSE(Stored("gone"));
  EXPECT_EQ(StoredSession(session.session_id).role_id, "gone");
  // The first delete went by the numeric id and this one goes by the text id. A repeated delete is
  // answered with 404 and not with success.
  auto again = Call("DELETE", "/api/agent/roles/gone", user_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Detail(again), "角色不存在");
}

}  // namespace
}  // namespace orv::test
