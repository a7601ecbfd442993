/*
 * Checks the dictionary endpoints over HTTP: types, the items that belong to them, and the lookup
 * of items by a type's code. The two kinds of record differ on PUT, since a type keeps the members
 * its body leaves out while an item is replaced whole. Both tests create their records through the
 * API and use the returned ids to build later paths.
 */
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

using DictionaryTest = BackofficeTest;

TEST_F(DictionaryTest, TypesChangeOnlyTheGivenMembers) {
  EXPECT_EQ(Ok("GET", "/api/dictionary/modules"), Json({"base", "agent"}));
  Json t = Ok("POST", "/api/dictionary/types",
              {{"code", "status"}, {"name", "状态"}, {"module", "base"}, {"is_enabled", false}, {"sort_order", 4}});
  // A create ignores is_enabled: the body asks for false and the new type is still enabled.
  // Switching it off takes the later PUT.
  EXPECT_EQ(t["is_enabled"], true);
  EXPECT_EQ(t["items"], nullptr);
  const std::string path = "/api/dictionary/types/" + std::to_string(t["id"].get<int64_t>());
  Json changed = Ok("PUT", path, {{"name", "状况"}, {"id", 77}});
  EXPECT_EQ(changed["name"], "状况");
  // An id in the body does not renumber the record; the one in the path decides.
  EXPECT_EQ(changed["id"], t["id"]);
  EXPECT_EQ(changed["module"], "base");
  EXPECT_EQ(changed["sort_order"], 4);
  EXPECT_EQ(changed["created_at"], t["created_at"]);
  // An explicit false is applied, so the server must tell a member that is false from one that is
  // absent.
  Ok("PUT", path, {{"is_enabled", false}, {"default_item_id", 3}});
  Json got = Ok("GET", path);
  EXPECT_EQ(got["is_enabled"], false);
  EXPECT_EQ(got["default_item_id"], 3);
  EXPECT_EQ(got["code"], "status");

  // The body is read before the record is looked up: one that does not decode is refused first.
  EXPECT_EQ(Detail(Call("PUT", "/api/dictionary/types/999", admin_, std::string("not json"))), "请求参数错误");
  EXPECT_EQ(Detail(Call("PUT", "/api/dictionary/types/999", admin_, Json{{"name", "x"}})), "字典类型不存在");
  EXPECT_EQ(Detail(Call("PUT", path, admin_, Json{{"sort_order", "1"}})), "请求参数错误：字段 \"sort_order\" 应为 integer");
  EXPECT_EQ(Call("POST", "/api/dictionary/types", admin_, Json{{"code", "status"}, {"name", "重复"}}).status, 409);
}

TEST_F(DictionaryTest, ItemReplacementToggleAndByType) {
  const int64_t type = Ok("POST", "/api/dictionary/types", {{"code", "color"}, {"name", "颜色"}})["id"].get<int64_t>();
  // Items are sent with is_enabled false on purpose, to show that a create enables them
  // regardless.
  auto add = [&](const std::string& label, int sort) {
    return Ok("POST", "/api/dictionary/items",
              {{"dictionary_type_id", type}, {"label", label}, {"value", label}, {"sort_order", sort},
               {"is_enabled", false}});
  };
  Json red = add("red", 2);
  EXPECT_EQ(red["is_enabled"], true);
  // The answer to a create does not load the type: the nested record holds zero values, an id of 0
  // and the year 1.
  EXPECT_EQ(red["dictionary_type"]["id"], 0);
  EXPECT_EQ(red["dictionary_type"]["created_at"], "0001-01-01T00:00:00Z");
  Json blue = add("blue", 1);
  Json green = add("green", 2);
  const std::string green_path = "/api/dictionary/items/" + std::to_string(green["id"].get<int64_t>());

  auto labels = [&](const std::string& code) {
    std::vector<std::string> out;
    for (const auto& i : Ok("GET", "/api/dictionary/items/by-type/" + code)) out.push_back(i["label"]);
    return out;
  };
  // blue has sort_order 1 and comes first; red and green tie at 2 and keep their order of
  // creation.
  EXPECT_EQ(labels("color"), (std::vector<std::string>{"blue", "red", "green"}));

  EXPECT_EQ(Ok("PATCH", green_path + "/toggle")["is_enabled"], false);
  EXPECT_EQ(labels("color"), (std::vector<std::string>{"blue", "red"}));
  EXPECT_EQ(Ok("PATCH", green_path + "/toggle")["is_enabled"], true);
  // The type's own flag is not consulted.
  Ok("PUT", "/api/dictionary/types/" + std::to_string(type), {{"is_enabled", false}});
  EXPECT_EQ(labels("color").size(), 3u);

  // Only the label is sent, so value, type id, sort_order and the flag fall to their zero values.
  // The creation time is the server's own and survives.
  Json replaced = Ok("PUT", green_path, {{"label", "绿"}});
  EXPECT_EQ(replaced["value"], "");
  EXPECT_EQ(replaced["dictionary_type_id"], 0);
  EXPECT_EQ(replaced["sort_order"], 0);
  EXPECT_EQ(replaced["is_enabled"], false);
  EXPECT_EQ(replaced["created_at"], green["created_at"]);

  // A replacement never creates: an id that names no item (or one deleted) is not found.
  auto unknown = Call("PUT", "/api/dictionary/items/500", admin_,
                      Json{{"label", "新"}, {"value", "n"}, {"dictionary_type_id", type}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Detail(unknown), "字典项不存在");
  EXPECT_EQ(Call("GET", "/api/dictionary/items/500", admin_).status, 404);

  Ok("DELETE", "/api/dictionary/types/" + std::to_string(type));
  // The lookup goes through the type's code, so without the type it finds nothing, just as for a
  // code that never existed. The three items themselves remain in the plain list.
  EXPECT_EQ(labels("color"), std::vector<std::string>{});
  EXPECT_EQ(labels("nothing"), std::vector<std::string>{});
  EXPECT_EQ(Ok("GET", "/api/dictionary/items")["total"], 3);
  EXPECT_EQ(Detail(Call("PATCH", "/api/dictionary/items/999/toggle", admin_)), "字典项不存在");
  EXPECT_EQ(Ok("DELETE", "/api/dictionary/items/999")["success"], true);
}

}  // namespace
}  // namespace orv::test
