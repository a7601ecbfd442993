/*
 * Checks the access rules of the back-office HTTP routes with one table of requests. The test
 * first stores a row of each kind that the paths need, then builds the paths from the ids of those
 * rows. Each table entry carries the status expected for three callers, and a nested loop sends
 * the whole table once per caller over the same database. Since nothing is reset between passes,
 * the order of callers and of entries matters: a request that succeeds changes what later ones
 * see.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"
#include "modules/base/model/department.h"
#include "modules/base/model/dictionary.h"
#include "modules/base/model/scheduled_task.h"

namespace orv::test {
namespace {

// Who may call which route: every back-office route answers 401 without a token; changes and
// reads of other users' records need an administrator; the rest is open to any signed-in
// user; the help pages are open to everybody.
TEST_F(BackofficeTest, RoutesByRole) {
  auto& db = DB();
  identity::Role extra_role;
  extra_role.name = "编辑";
  extra_role.code = "editor";
  // The inserts are asserted because the paths below use the ids: going on after a failed one
  // would test routes for rows that do not exist.
  ASSERT_TRUE(db::Insert(db, identity::RoleModel(), extra_role));
  identity::Permission perm;
  perm.name = "查看";
  perm.code = "doc.read";
  ASSERT_TRUE(db::Insert(db, identity::PermissionModel(), perm));
  base::model::Department dep;
  dep.name = "研发";
  dep.code = "rd";
  ASSERT_TRUE(db::Insert(db, base::model::DepartmentModel(), dep));
  base::model::DictionaryType type;
  // The items/by-type/gender entry looks the type up by this code, so the two must change
  // together.
  type.code = "gender";
  type.name = "性别";
  ASSERT_TRUE(db::Insert(db, base::model::DictionaryTypeModel(), type));
  base::model::DictionaryItem item;
  // The type has to be inserted before this line, as the item takes the id that Insert wrote back
  // into the object.
  item.dictionary_type_id = type.id;
  item.label = "男";
  item.value = "m";
  ASSERT_TRUE(db::Insert(db, base::model::DictionaryItemModel(), item));
  base::model::ScheduledTask task;
  task.name = "清理";
  task.code = "cleanup";
  ASSERT_TRUE(db::Insert(db, base::model::ScheduledTaskModel(), task));

  const auto u = std::to_string(user_id_);
  // For the plain user, u is their own record and a is somebody else's; the entries that read a
  // user come in such pairs.
  const auto a = std::to_string(admin_id_);
  const auto r = std::to_string(extra_role.id);
  const auto p = std::to_string(perm.id);
  const auto d = std::to_string(dep.id);
  const auto t = std::to_string(type.id);
  const auto i = std::to_string(item.id);
  const auto j = std::to_string(task.id);
  // The pair holds the content type first and the body second. The upload entry must pass both
  // from this same value, because the boundary named in the type has to match the one in the body.
  const auto form = Multipart({{"file", "a.txt", "text/plain", "hello"}});

  struct Case {
    std::string method, path, body;
    // The expected status for each caller. Reading user u gives 401, 200, 200, while reading user
    // a gives 401, 403, 200: the plain user may read only their own record.
    int anonymous, user, admin;
    // Kept last with a default so that entries can leave it out; only the upload gives another
    // type.
    std::string content_type = "application/json";
  };
  // Creations use names and codes that differ from the rows stored above, and only the
  // administrator's pass is expected to carry them out, so each happens once. Deletions aim at 999
  // instead of a stored id, which keeps the rows that other entries read.
  const std::vector<Case> cases = {
      {"GET", "/api/users", "", 401, 403, 200},
      {"POST", "/api/users", R"({"username":"table_made","password":"secret123"})", 401, 403, 200},
      {"POST", "/api/users/avatar", R"({"avatar_url":"/a.png"})", 401, 200, 200},
      {"POST", "/api/users/real-name", R"({"real_name":"某人"})", 401, 200, 200},
      {"GET", "/api/users/template/download", "", 401, 403, 200},
      {"POST", "/api/users/import/validate", "", 401, 403, 200},
      {"POST", "/api/users/import/execute", "", 401, 403, 200},
      {"GET", "/api/users/" + u, "", 401, 200, 200},
      {"GET", "/api/users/" + a, "", 401, 403, 200},
      {"PUT", "/api/users/" + u, R"({"real_name":"改名"})", 401, 403, 200},
      {"DELETE", "/api/users/999", "", 401, 403, 200},
      {"POST", "/api/users/" + u + "/reset-password", "", 401, 403, 200},
      {"GET", "/api/users/" + u + "/permissions", "", 401, 200, 200},
      {"GET", "/api/users/" + a + "/permissions", "", 401, 403, 200},
      {"POST", "/api/users/" + u + "/roles", R"({"role_ids":[]})", 401, 403, 200},

      {"GET", "/api/roles", "", 401, 200, 200},
      {"POST", "/api/roles", R"({"name":"t","code":"table-role"})", 401, 403, 200},
      {"GET", "/api/roles/" + r, "", 401, 200, 200},
      {"PUT", "/api/roles/" + r, R"({"name":"编辑者"})", 401, 403, 200},
      {"DELETE", "/api/roles/999", "", 401, 403, 200},
      {"POST", "/api/roles/" + r + "/permissions", R"({"permission_ids":[]})", 401, 403, 200},
      {"GET", "/api/roles/" + r + "/permissions", "", 401, 200, 200},

      {"GET", "/api/permissions", "", 401, 200, 200},
      {"POST", "/api/permissions", R"({"name":"p","code":"table.p"})", 401, 403, 200},
      {"GET", "/api/permissions/" + p, "", 401, 200, 200},
      {"PUT", "/api/permissions/" + p, R"({"name":"p","code":"doc.view"})", 401, 403, 200},
      {"DELETE", "/api/permissions/999", "", 401, 403, 200},

      {"GET", "/api/departments", "", 401, 200, 200},
      {"GET", "/api/departments/tree", "", 401, 200, 200},
      {"GET", "/api/departments/" + d, "", 401, 200, 200},
      {"GET", "/api/departments/template/download", "", 401, 200, 200},
      {"POST", "/api/departments", R"({"name":"d","code":"table-d"})", 401, 403, 200},
      {"PUT", "/api/departments/" + d, R"({"name":"研发部","code":"rd"})", 401, 403, 200},
      {"DELETE", "/api/departments/999", "", 401, 403, 200},
      {"POST", "/api/departments/import/validate", "", 401, 403, 200},
      {"POST", "/api/departments/import/execute", "", 401, 403, 200},

      {"GET", "/api/dictionary/modules", "", 401, 200, 200},
      {"GET", "/api/dictionary/types", "", 401, 200, 200},
      {"GET", "/api/dictionary/types/" + t, "", 401, 200, 200},
      {"GET", "/api/dictionary/items", "", 401, 200, 200},
      {"GET", "/api/dictionary/items/by-type/gender", "", 401, 200, 200},
      {"GET", "/api/dictionary/items/" + i, "", 401, 200, 200},
      {"POST", "/api/dictionary/types", R"({"code":"table-type","name":"n"})", 401, 403, 200},
      {"PUT", "/api/dictionary/types/" + t, R"({"name":"性别2"})", 401, 403, 200},
      {"DELETE", "/api/dictionary/types/999", "", 401, 403, 200},
      {"POST", "/api/dictionary/items", R"({"dictionary_type_id":)" + t + R"(,"label":"女","value":"f"})", 401, 403, 200},
      {"PUT", "/api/dictionary/items/" + i, R"({"label":"男","value":"m","is_enabled":true})", 401, 403, 200},
      {"DELETE", "/api/dictionary/items/999", "", 401, 403, 200},
      {"PATCH", "/api/dictionary/items/" + i + "/toggle", "", 401, 403, 200},

      {"POST", "/api/file/upload", form.second, 401, 200, 200, form.first},
      {"GET", "/api/file/999", "", 401, 404, 404},
      {"DELETE", "/api/file/999", "", 401, 200, 200},

      {"GET", "/api/scheduled-tasks", "", 401, 200, 200},
      {"GET", "/api/scheduled-tasks/" + j, "", 401, 200, 200},
      {"GET", "/api/scheduled-tasks/logs/all", "", 401, 200, 200},
      {"GET", "/api/scheduled-tasks/" + j + "/logs", "", 401, 200, 200},
      {"POST", "/api/scheduled-tasks", R"({"name":"j","code":"table-job"})", 401, 403, 200},
      {"PUT", "/api/scheduled-tasks/" + j, R"({"name":"清理","code":"cleanup"})", 401, 403, 200},
      {"POST", "/api/scheduled-tasks/" + j + "/enable", "", 401, 403, 200},
      {"POST", "/api/scheduled-tasks/" + j + "/disable", "", 401, 403, 200},
      {"POST", "/api/scheduled-tasks/" + j + "/trigger", "", 401, 403, 200},
      {"DELETE", "/api/scheduled-tasks/logs/999", "", 401, 403, 200},
      {"POST", "/api/scheduled-tasks/logs/batch-delete", "", 401, 403, 200},
      {"POST", "/api/scheduled-tasks/logs/clear", "", 401, 403, 200},
      {"DELETE", "/api/scheduled-tasks/999", "", 401, 403, 200},

      {"GET", "/api/docs/tree", "", 200, 200, 200},
      {"GET", "/api/docs/search?q=x", "", 200, 200, 200},
      {"GET", "/api/docs/content?path=missing", "", 404, 404, 404},
      {"GET", "/api/docs/assets/none.png", "", 404, 404, 404},
  };

  // The administrator goes last, so the password reset and the role change on the plain user come
  // after that user's token was last used. The empty token is written as std::string() because all
  // the pairs in the braced list must have one type.
  for (const auto& [who, token] : {std::pair{"anonymous", std::string()}, std::pair{"user", user_},
                                   std::pair{"admin", admin_}}) {
    for (const auto& c : cases) {
      // The label is a plain character pointer, so it is wrapped in a string to compare the text
      // and not the address.
      int want = std::string(who) == "anonymous" ? c.anonymous : std::string(who) == "user" ? c.user : c.admin;
      auto res = Call(c.method, c.path, token, c.body, c.content_type);
      // EXPECT lets the remaining entries run after a mismatch, so one run shows every route whose
      // access changed; the caller, method and path in the message tell which entry it was.
      EXPECT_EQ(res.status, want) << who << " " << c.method << " " << c.path << ": " << res.body;
      // The message is checked too, so a 403 given for some other reason does not pass. It follows
      // the expected status, not the received one, so a route that wrongly lets the user in fails
      // here as well.
      if (want == 403) { EXPECT_EQ(Detail(res), "仅管理员可操作") << c.method << " " << c.path; }
    }
  }
}

}  // namespace
}  // namespace orv::test
