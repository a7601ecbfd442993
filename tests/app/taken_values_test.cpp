// A value another record already holds (a user name, a code, a role id) is the client's clash:
// 409 with a plain message naming the member, never 500 with the database's words; the record
// that holds it stays as it was, also when many ask for the same value at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/backoffice_fixture.h"

namespace orv::test {
namespace {

class TakenValuesTest : public BackofficeTest {};

TEST_F(TakenValuesTest, ASecondRecordWithATakenValueIs409NamingTheMember) {
  struct Case {
    std::string path;
    Json body;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"/api/users", {{"username", "twin"}, {"password", "secret123"}}, "username"},
      {"/api/roles", {{"name", "Twin"}, {"code", "twin"}}, "code"},
      {"/api/departments", {{"name", "Twin"}, {"code", "twin"}}, "code"},
      {"/api/permissions", {{"name", "Twin"}, {"code", "twin"}}, "code"},
      {"/api/dictionary/types", {{"name", "Twin"}, {"code", "twin"}}, "code"},
      {"/api/scheduled-tasks", {{"name", "Twin"}, {"code", "twin"}}, "code"},
      {"/api/agent/roles", {{"role_id", "twin"}, {"name", "Twin"}}, "role_id"},
      {"/api/agent/roles/system", {{"role_id", "twin-system"}, {"name", "Twin"}}, "role_id"},
  };
  for (const auto& c : cases) {
    auto first = Call("POST", c.path, admin_, c.body);
    EXPECT_EQ(first.status, 200) << c.path << ": " << first.body;
    auto second = Call("POST", c.path, admin_, c.body);
    EXPECT_EQ(second.status, 409) << c.path << ": " << second.body;
    EXPECT_EQ(Detail(second), c.member + " 已存在") << c.path;
  }
  // ... as the document says of each.
  Json doc = json::Parse(Get(server_.URL("/openapi.json")).body).value_or(Json());
  for (const auto& c : cases) {
    Json& responses = doc["paths"][c.path]["post"]["responses"];
    EXPECT_TRUE(responses.contains("409") && responses["409"]["content"].contains("application/json")) << c.path;
  }
}

// An update to a value another record holds is refused the same way, and changes nothing.
TEST_F(TakenValuesTest, AnUpdateToATakenValueIs409AndChangesNothing) {
  Json task = {{"name", "A"}, {"code", "a"}, {"description", "kept"}};
  Ok("POST", "/api/scheduled-tasks", task);
  const Json other = Ok("POST", "/api/scheduled-tasks", {{"name", "B"}, {"code", "b"}});
  const std::string path = "/api/scheduled-tasks/" + std::to_string(other["id"].get<int64_t>());
  auto r = Call("PUT", path, admin_, Json{{"name", "B"}, {"code", "a"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Detail(r), "code 已存在");
  EXPECT_EQ(Ok("GET", path)["code"], "b");
  Json doc = json::Parse(Get(server_.URL("/openapi.json")).body).value_or(Json());
  EXPECT_TRUE(doc["paths"]["/api/scheduled-tasks/{task_id}"]["put"]["responses"].contains("409"));
}

// Many creates of one name at once: one is made, every other one is told the name is taken.
TEST_F(TakenValuesTest, ConcurrentCreatesOfOneNameMakeOneAndRefuseTheRest) {
  std::atomic<int> made{0}, taken{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      auto r = Call("POST", "/api/departments", admin_, Json{{"name", "Same"}, {"code", "same"}});
      if (r.status == 200) ++made;
      else if (r.status == 409 && Detail(r) == "code 已存在") ++taken;
      else ++other;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(taken.load(), 15);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace orv::test
