#pragma once
// The run events a session stream answers, checked against what the server's API document
// declares for them: the event type among the declared ones, every member a declared property.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "support/test_support.h"

namespace orv::test {

// The schema of one event of POST /api/agent/sessions/{session_id}/messages/stream, from the
// document at the server's URL.
inline Json DeclaredRunEvent(const std::string& document_url) {
  auto r = Get(document_url);
  EXPECT_EQ(r.status, 200);
  Json doc = json::Parse(r.body).value_or(Json());
  const Json& content =
      doc["paths"]["/api/agent/sessions/{session_id}/messages/stream"]["post"]["responses"]["200"]["content"];
  const std::string ref = json::GetString(content["text/event-stream"]["schema"], "$ref");
  const std::string prefix = "#/components/schemas/";
  if (!ref.starts_with(prefix)) {
    ADD_FAILURE() << "the stream declares no event type: " << content;
    return Json();
  }
  return doc["components"]["schemas"][ref.substr(prefix.size())];
}

inline void ExpectDeclaredRunEvents(const Json& declared, const std::vector<Json>& events) {
  std::set<std::string> types;
  for (const auto& t : declared["properties"]["type"]["enum"]) types.insert(t.get<std::string>());
  for (const auto& e : events) {
    const std::string type = json::GetString(e, "type");
    EXPECT_TRUE(types.contains(type)) << "undeclared event type \"" << type << "\": " << e;
    for (auto it = e.begin(); it != e.end(); ++it)
      EXPECT_TRUE(declared["properties"].contains(it.key())) << type << " carries undeclared \"" << it.key() << "\"";
  }
}

}  // namespace orv::test
