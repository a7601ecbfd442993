#pragma once
// A real server with private AI sessions whose message push is switched on through the
// settings route, and the reads of what a push stored.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "modules/agent/session/hub.h"
#include "modules/agent/session/stream_fixture.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::agent::session {

class PushTest : public SessionRoutesTest {
 protected:
  std::string PushSettingsPath(const std::string& session_id) { return SessionPath(session_id, "/message-push"); }

  // Switches push on; the inbound address with its key.
  std::string EnablePush(const std::string& session_id) {
    auto r = Call("PUT", PushSettingsPath(session_id), user_, Json{{"enabled", true}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::GetString(Parse(r), "push_url");
  }

  test::HttpResponse Push(const std::string& url, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return test::Fetch({"POST", url, std::move(headers), body, 30000});
  }
  test::HttpResponse Push(const std::string& url, const Json& body) { return Push(url, json::Dump(body)); }

  std::vector<model::Message> Messages(const std::string& session_id) {
    auto rows = db::Query(DB(), model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Order("id").All();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::Message>{};
  }

  model::Session Row(const std::string& session_id) {
    auto s = db::Query(DB(), model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s);
    return s ? *s : model::Session{};
  }

  EventHub& Hub() { return server_.server().Services().Get<EventHub>(); }

  // An open event stream of the user that has seen its ": connected".
  std::unique_ptr<SSEClient> OpenEvents(const std::string& token) {
    auto c = std::make_unique<SSEClient>(server_.port(), "GET", "/api/agent/session-events", token);
    EXPECT_EQ(c->NextFrame(), ": connected");
    return c;
  }

  static Json Item(const std::string& sender, const std::string& text, const std::string& id) {
    Json j = {{"platform", "WeChat"}, {"sender_name", sender}, {"text", text}};
    if (!id.empty()) j["message_id"] = id;
    return j;
  }
};

}  // namespace orv::agent::session
