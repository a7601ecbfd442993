/*
 * Drives the department endpoints over HTTP and checks the nested tree, the flat list, create,
 * whole update, delete and the import helpers. Ok returns the JSON of a request that is expected
 * to succeed, while Call returns the raw response for a check of status or error text. Shape turns
 * a tree answer into one string, so nesting and order are compared together.
 */
#include <gtest/gtest.h>

#include "support/backoffice_fixture.h"
#include "modules/base/model/department.h"

namespace orv::test {
namespace {

using DepartmentTest = BackofficeTest;

// The names of a tree level by level: "A(B(C)),D".
std::string Shape(const Json& nodes) {
  // An absent "children" member ends the recursion. For A with B and B2 below it, the inner call
  // returns "B(C),B2", which the outer one wraps as "A(B(C),B2)".
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ",";
    out += n["name"].get<std::string>();
    if (n.contains("children")) out += "(" + Shape(n["children"]) + ")";
  }
  return out;
}

TEST_F(DepartmentTest, TreeNestsOrdersAndDropsLoops) {
  EXPECT_EQ(Ok("GET", "/api/departments/tree"), Json::array());
  EXPECT_EQ(Ok("GET", "/api/departments")["items"], Json::array());

  // parent is Json so that a root can pass null and a child an id. The name doubles as the code,
  // which keeps the codes distinct.
  auto add = [&](const std::string& name, Json parent, int sort = 0) {
    return Ok("POST", "/api/departments", {{"name", name}, {"code", name}, {"parent_id", parent}, {"sort_order", sort}})
        ["id"]
            .get<int64_t>();
  };
  const int64_t a = add("A", nullptr, 2);
  const int64_t b = add("B", a);
  add("C", b);
  add("D", nullptr, 1);
  add("Orphan", 4242, 3);
  add("B2", a);
  // A department that is its own parent, and two that point at each other.
  const int64_t self = add("Self", nullptr);
  Ok("PUT", "/api/departments/" + std::to_string(self), {{"name", "Self"}, {"code", "Self"}, {"parent_id", self}});
  const int64_t x = add("X", nullptr);
  const int64_t y = add("Y", x);
  add("UnderLoop", y);
  Ok("PUT", "/api/departments/" + std::to_string(x), {{"name", "X"}, {"code", "X"}, {"parent_id", y}});

  Json tree = Ok("GET", "/api/departments/tree");
  // Roots follow sort_order: D has 1, A has 2, and Orphan has 3, a root because its parent 4242
  // does not exist. B and B2 tie at 0 and keep their order of creation.
  EXPECT_EQ(Shape(tree), "D,A(B(C),B2),Orphan");
  EXPECT_EQ(tree[0]["manager"], nullptr);
  EXPECT_FALSE(tree[0].contains("children"));
  // The flat list still counts the four that the tree drops: Self, X, Y and UnderLoop.
  EXPECT_EQ(Ok("GET", "/api/departments?page_size=100")["total"], 10);

  // Deleting a parent makes its children roots.
  Ok("DELETE", "/api/departments/" + std::to_string(a));
  // B and B2 keep their sort_order of 0 as roots, so they now come before D with 1.
  EXPECT_EQ(Shape(Ok("GET", "/api/departments/tree")), "B(C),B2,D,Orphan");
}

TEST_F(DepartmentTest, CreateAndWholeUpdate) {
  Json off = Ok("POST", "/api/departments", {{"name", "财务"}, {"code", "fin"}, {"is_active", false}, {"parent_id", 9}});
  EXPECT_EQ(off["is_active"], false);
  EXPECT_EQ(off["parent_id"], 9);
  EXPECT_FALSE(off.contains("children"));
  Ok("POST", "/api/departments", {{"name", "人事"}, {"code", "hr"}});
  const std::string path = "/api/departments/" + std::to_string(off["id"].get<int64_t>());
  Json updated = Ok("PUT", path, {{"name", "财务部"}});
  EXPECT_EQ(updated["parent_id"], nullptr);
  EXPECT_EQ(updated["code"], "");
  EXPECT_EQ(updated["is_active"], false);
  Json hr = Ok("GET", "/api/departments/tree")[1];
  // The update above left "" as the first department's code. This body has no code either, so it
  // would take "" a second time and is refused.
  EXPECT_EQ(Call("PUT", "/api/departments/" + std::to_string(hr["id"].get<int64_t>()), admin_,
                 Json{{"name", "人事部"}}).status,
            409);

  EXPECT_EQ(Detail(Call("GET", "/api/departments/999", admin_)), "部门不存在");
  EXPECT_EQ(Detail(Call("PUT", "/api/departments/999", admin_, Json::object())), "部门不存在");
  EXPECT_EQ(Detail(Call("POST", "/api/departments", admin_, Json{{"sort_order", 1.5}})), "请求参数错误：字段 \"sort_order\" 应为 integer");
  EXPECT_EQ(Ok("DELETE", "/api/departments/999")["success"], true);

  auto tpl = Call("GET", "/api/departments/template/download", user_);
  EXPECT_EQ(tpl.body, "name,code,parent_id\n");
  EXPECT_EQ(tpl.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Ok("POST", "/api/departments/import/validate"), Json::parse(R"({"errors":[],"rows":[],"valid":true})"));
}

}  // namespace
}  // namespace orv::test
