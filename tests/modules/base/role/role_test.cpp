/*
 * Exercises the role and permission routes over HTTP and reads back what each write did. A test
 * creates the rows it needs and builds its paths from the returned ids; 999 serves as an id that
 * no row has. The calls within a test work on one database, so their order counts: later
 * conflicts, links and totals rest on rows made by earlier calls.
 */
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using RoleTest = BackofficeTest;

int64_t Id(const Json& j) { return j["id"].get<int64_t>(); }

TEST_F(RoleTest, PermissionSetsNullVersusEmpty) {
  const int64_t p3 = Id(Ok("POST", "/api/permissions", {{"name", "读"}, {"code", "a.read"}}));
  // The list names one permission twice and adds an unknown id. The create still succeeds and the
  // GET below returns the single id, so duplicates and unknown ids are dropped, not refused.
  Json created = Ok("POST", "/api/roles", {{"name", "读者"}, {"code", "reader"}, {"permission_ids", {p3, p3, 999}}});
  EXPECT_EQ(created["is_active"], true);
  EXPECT_FALSE(created.contains("is_system"));
  const std::string path = "/api/roles/" + std::to_string(Id(created));
  EXPECT_EQ(Ok("GET", path + "/permissions"), Json({p3}));

  struct Step {
    Json body;
    Json links;
  };
  // The steps run in order on the same role. An absent key and a null both keep the link, and an
  // empty array clears it, so the clearing step has to come last.
  const std::vector<Step> steps = {
      {{{"description", "no ids"}}, Json({p3})},
      {{{"permission_ids", nullptr}}, Json({p3})},
      {{{"permission_ids", Json::array()}}, Json::array()},
  };
  for (const auto& s : steps) {
    Ok("PUT", path, s.body);
    EXPECT_EQ(Ok("GET", path + "/permissions"), s.links) << s.body;
  }
  // Links the permission again after the last step cleared it. The second call has no
  // permission_ids at all and must not unlink anything.
  Ok("POST", path + "/permissions", {{"permission_ids", {p3}}});
  Ok("POST", path + "/permissions", Json::object());
  EXPECT_EQ(Ok("GET", path + "/permissions"), Json({p3}));
  EXPECT_EQ(Call("GET", "/api/roles/999/permissions", admin_).status, 404);
  EXPECT_EQ(Detail(Call("POST", "/api/roles/999/permissions", admin_, Json::object())), "角色不存在");
}

TEST_F(RoleTest, CreateAndUpdateFields) {
  Json off = Ok("POST", "/api/roles", {{"name", "停用"}, {"code", "off"}, {"is_active", false}});
  EXPECT_EQ(off["is_active"], false);
  const std::string path = "/api/roles/" + std::to_string(Id(off));
  Ok("PUT", path, {{"description", "说明"}});
  // An empty name is ignored, while the omitted description falls back to "" although the call
  // before had set it. The omitted code stays as it was.
  Json kept = Ok("PUT", path, {{"name", ""}, {"is_active", true}});
  EXPECT_EQ(kept["name"], "停用");
  EXPECT_EQ(kept["description"], "");
  EXPECT_EQ(kept["code"], "off");
  EXPECT_EQ(kept["is_active"], true);

  // The seeded administrator role is a role like any other here.
  EXPECT_EQ(Ok("PUT", "/api/roles/1", {{"name", "超级管理员"}})["name"], "超级管理员");

  // The code belongs to the role created at the top of this test, so the refused create adds no
  // row.
  EXPECT_EQ(Call("POST", "/api/roles", admin_, Json{{"name", "x"}, {"code", "off"}}).status, 409);
  EXPECT_EQ(Detail(Call("GET", "/api/roles/abc", admin_)), "路径参数错误");
  EXPECT_EQ(Detail(Call("GET", "/api/roles/999", admin_)), "角色不存在");
  EXPECT_EQ(Detail(Call("PUT", "/api/roles/1", admin_, Json{{"permission_ids", "1"}})), "请求参数错误：字段 \"permission_ids\" 应为 array");
  // Deleting an id that does not exist reports success, unlike the GET on the same id.
  EXPECT_EQ(Ok("DELETE", "/api/roles/999"), Json({{"message", "操作成功"}, {"success", true}}));

  // Two roles exist by now, the seeded one and "off". At one per page that makes 2 pages, and the
  // second holds the later role.
  Json page = Ok("GET", "/api/roles?page_size=1&page=2");
  EXPECT_EQ(page["total"], 2);
  EXPECT_EQ(page["pages"], 2);
  EXPECT_EQ(page["items"][0]["code"], "off");
}

TEST_F(RoleTest, PermissionUpdateReplacesEveryText) {
  Json a = Ok("POST", "/api/permissions", {{"name", "甲"}, {"code", "a"}, {"module", "m"}, {"action", "read"}});
  Json b = Ok("POST", "/api/permissions", {{"name", "乙"}, {"code", "b"}});
  EXPECT_EQ(a["is_active"], true);
  EXPECT_EQ(a["sort_order"], 0);
  Json emptied = Ok("PUT", "/api/permissions/" + std::to_string(Id(a)), {{"name", "甲2"}});
  EXPECT_EQ(emptied["code"], "");
  EXPECT_EQ(emptied["module"], "");
  EXPECT_EQ(emptied["action"], "");
  // The update of the first permission left its code as "". A body with a name alone would give
  // this one the code "" too, hence the conflict.
  auto clash = Call("PUT", "/api/permissions/" + std::to_string(Id(b)), admin_, Json{{"name", "乙2"}});
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(Detail(clash), "code 已存在");
  EXPECT_EQ(Detail(Call("GET", "/api/permissions/999", admin_)), "权限不存在");
  EXPECT_EQ(Ok("DELETE", "/api/permissions/999")["success"], true);
}

}  // namespace
}  // namespace orv::test
