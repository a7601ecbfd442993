#pragma once
// A real server whose runtimes are scripted fakes: the built-in factory makes a compacting
// runtime named "scripted", the external-agent factory a plain one per agent profile. Sessions
// are written straight into the database; SSE answers are read frame by frame off a raw socket.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fakes/openai_server.h"
#include "fakes/scripted_runtime.h"
#include "modules/agent/model/session.h"
#include "modules/agent/kit/registry.h"
#include "platform/http/http_fixture.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::session {

// One SSE answer read as it arrives.
class SSEClient {
 public:
  SSEClient(int port, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = "", const std::string& extra_headers = "")
      : client_(static_cast<uint16_t>(port)) {
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                          "Authorization: Bearer " + token + "\r\n" + extra_headers;
    if (method != "GET") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    client_.Send(request + "\r\n" + body);
  }

  // The status line and headers.
  std::optional<http::test::RawResponse> Head() {
    head_read_ = true;
    return client_.ReadResponse(/*head=*/true);
  }
  // The next frame without its blank line ("data: {...}" or ": comment"), empty at the end.
  std::string NextFrame() {
    if (!head_read_ && !Head()) return "";
    size_t end;
    while ((end = body_.find("\n\n")) == std::string::npos) {
      std::string size_line = client_.ReadUntil("\r\n");
      if (size_line.empty()) return "";
      size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) return "";
      body_ += client_.ReadExactly(size);
      client_.ReadExactly(2);
    }
    std::string frame = body_.substr(0, end);
    body_.erase(0, end + 2);
    return frame;
  }
  // The next frame's event.
  Json NextEvent() {
    std::string frame = NextFrame();
    if (!frame.starts_with("data: ")) return Json();
    auto event = json::Parse(frame.substr(6));
    return event ? *event : Json();
  }
  void Close() { client_.Close(); }

 private:
  http::test::RawClient client_;
  bool head_read_ = false;
  std::string body_;
};

// The events of a whole SSE body.
inline std::vector<Json> Events(const std::string& body) {
  std::vector<Json> events;
  size_t start = 0, end;
  while ((end = body.find("\n\n", start)) != std::string::npos) {
    std::string frame = body.substr(start, end - start);
    start = end + 2;
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    auto event = json::Parse(frame.substr(6));
    events.push_back(event ? *event : Json());
  }
  EXPECT_EQ(start, body.size()) << "unframed rest: " << body.substr(start);
  return events;
}

inline std::vector<std::string> Types(const std::vector<Json>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(json::GetString(e, "type"));
  return types;
}

class SessionRoutesTest : public test::BackofficeTest {
 protected:
  // extra_ini: further lines of the settings file's [sys] section.
  explicit SessionRoutesTest(const std::string& extra_ini = "") : test::BackofficeTest(extra_ini) {}

  void SetUp() override {
    test::BackofficeTest::SetUp();
    auto& registry = server_.server().Context().Service<kit::RuntimeRegistry>();
    registry.SetBuiltinFactory([fake = scripted_] { return fake; });
    registry.SetExternalFactory([this](const acp::Profile& p) {
      auto fake = std::make_shared<test::ScriptedRuntime>(p.ID);
      std::lock_guard lock(external_mu_);
      external_[p.ID] = fake;
      return fake;
    });
    other_id_ = InsertUser("other", "secret123");
    other_ = Token(other_id_, "other");
  }

  // A session of the user's written straight into the table.
  std::string NewSession(int64_t user_id, const std::string& runtime_name, const std::string& type = "ai") {
    model::Session s;
    s.session_id = "s-" + std::to_string(++sessions_);
    s.user_id = user_id;
    s.runtime = runtime_name;
    s.session_type = type;
    s.name = "新会话";
    s.max_turns = 2000;
    s.config_json = "{}";
    s.runtime_state = "{}";
    EXPECT_TRUE(db::Insert(DB(), model::SessionModel(), s));
    return s.session_id;
  }

  std::shared_ptr<test::ScriptedRuntime> External(const std::string& name) {
    (void)server_.server().Context().Service<kit::RuntimeRegistry>().Get("");  // makes the runtimes
    std::lock_guard lock(external_mu_);
    return external_[name];
  }

  std::string SessionPath(const std::string& session_id, const std::string& rest) {
    return "/api/agent/sessions/" + session_id + rest;
  }

  std::shared_ptr<test::CompactingRuntime> scripted_ = std::make_shared<test::CompactingRuntime>("scripted");
  std::mutex external_mu_;
  std::map<std::string, std::shared_ptr<test::ScriptedRuntime>> external_;
  int64_t other_id_ = 0;
  std::string other_;
  int sessions_ = 0;
};

// A real server whose default provider is a fake OpenAI-compatible endpoint, so sessions run on
// the built-in runtime.
class FakeProviderTest : public test::BackofficeTest {
 protected:
  // extra_ini: further lines of the settings file's [sys] section.
  explicit FakeProviderTest(const std::string& extra_ini = "") : test::BackofficeTest(extra_ini) {}

  void SetUp() override {
    test::BackofficeTest::SetUp();
    auto made = Call("POST", "/api/agent/providers", admin_,
                     Json{{"name", "Fake"},
                          {"base_url", provider_.BaseURL()},
                          {"api_key", "sk-fake"},
                          {"is_default", true},
                          {"models", {{{"name", "M1"}, {"model_id", "m1"}, {"is_default", true}}}}});
    ASSERT_EQ(made.status, 200) << made.body;
  }

  fakes::OpenAIServer provider_;
};

}  // namespace orv::agent::session
