#pragma once
// A real server with an administrator, two plain users and roles, and requests against the
// knowledge routes.
#include <gtest/gtest.h>

#include <string>

#include "modules/agent/role/roles_fixture.h"

namespace orv::test {

class KnowledgeTest : public RolesTest {
 protected:
  static constexpr const char* kBase = "/api/agent/knowledge-base";

  std::string KnowledgeDir() const { return server_.StaticDir() + "/agent/knowledge"; }
  std::string UserDir(int64_t id) const { return KnowledgeDir() + "/users/" + std::to_string(id); }
  std::string RoleDir(const std::string& role_id) const { return KnowledgeDir() + "/roles/" + role_id; }

  // A knowledge route with its query ("file-list?path=x").
  HttpResponse Kb(const std::string& token, const std::string& method, const std::string& route,
                  const Json& body = nullptr) {
    const std::string path = std::string(kBase) + "/" + route;
    return body.is_null() ? Call(method, path, token) : Call(method, path, token, body);
  }
  // The same; the answer must be 200 and is returned parsed.
  Json KbOk(const std::string& token, const std::string& method, const std::string& route, const Json& body = nullptr) {
    auto r = Kb(token, method, route, body);
    EXPECT_EQ(r.status, 200) << method << " " << route << ": " << r.body;
    return Parse(r);
  }
  void Write(const std::string& token, const std::string& path, const std::string& content,
             const Json& extra = Json::object()) {
    Json body = Json{{"path", path}, {"content", content}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    KbOk(token, "PUT", "file-content", body);
  }
};

}  // namespace orv::test
