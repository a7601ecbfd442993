// A Word export ends with its client, even one that sent bytes of a next request behind it, and
// with its owner (a sign-out, the user disabled or deleted): the stand-in office program
// (tests/fakes/fake_soffice, hanging) is ended then. A client that only ends its sending side is
// answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "modules/agent/kit/run_slots.h"
#include "platform/http/http_fixture.h"
#include "support/backoffice_fixture.h"
#include "fakes/fake_soffice_settings.h"
#include "support/wait.h"

namespace orv::test {
namespace {

class Md2wordHangUpTest : public BackofficeTest {
 protected:
  Md2wordHangUpTest()
      : BackofficeTest(std::string("office_program = ") + ORV_FAKE_SOFFICE + "\noffice_convert_timeout_seconds = 60\n") {}
};

// The id of the stand-in's process once it runs; 0 when it does not start.
int RunningOffice(const std::string& log) {
  int pid = 0;
  WaitUntil([&] {
    pid = std::atoi(ReadFile(log + ".pid").c_str());
    return pid > 0;
  });
  return pid;
}

bool Reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(Md2wordHangUpTest, AClientThatHangsUpWithAPipelinedRequestEndsItsExport) {
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  const std::string body = R"({"html":"<p>x</p>"})";
  const std::string exported = "POST /api/agent/md2word/export HTTP/1.1\r\n" + host + "Authorization: Bearer " + user_ +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
  for (const std::string& behind : {std::string("G"), "GET /api/auth/me HTTP/1.1\r\n" + host + "\r\n"}) {
    std::remove((log + ".pid").c_str());
    http::test::RawClient client(static_cast<uint16_t>(server_.port()));
    ASSERT_TRUE(client.Send(exported + behind));
    const int pid = RunningOffice(log);
    ASSERT_GT(pid, 0) << behind;
    client.Close();
    EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }, std::chrono::seconds(2))) << "still converting behind " << behind;
  }
}

TEST_F(Md2wordHangUpTest, AnExportEndsWithItsOwnerWhileItsClientWaits) {
  // Each is answered as any request of the caller's is now (a disabled account's export may end
  // before the store tells the account's end: its sign-in ended, then).
  struct Case {
    const char* name;
    std::function<int(int64_t user, const std::string& token)> end;
    std::set<std::string> answers;
  } cases[] = {
      {"sign-out", [&](int64_t, const std::string& token) { return Call("POST", "/api/auth/logout", token).status; },
       {"401 Invalid token"}},
      {"disable",
       [&](int64_t u, const std::string&) {
         return Call("PUT", "/api/users/" + std::to_string(u), admin_, std::string(R"({"is_active":false})")).status;
       },
       {"403 User is disabled", "401 Invalid token"}},
      {"delete", [&](int64_t u, const std::string&) { return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status; },
       {"401 Invalid token user", "401 Invalid token"}},
  };
  const std::string log = server_.DataDir() + "/soffice.log";
  FakeOfficeSetting env(server_.DataDir(), "FAKE_SOFFICE_LOG", log);
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "hang");
  const std::string body = R"({"html":"<p>x</p>"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = InsertUser(std::string("exporter-") + c.name, "secret123");
    const std::string token = Token(owner, std::string("exporter-") + c.name);
    std::remove((log + ".pid").c_str());
    http::test::RawClient client(static_cast<uint16_t>(server_.port()));
    ASSERT_TRUE(client.Send("POST /api/agent/md2word/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                            "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    const int pid = RunningOffice(log);
    ASSERT_GT(pid, 0);

    ASSERT_EQ(c.end(owner, token), 200);
    EXPECT_TRUE(WaitUntil([&] { return Reaped(pid); }, std::chrono::seconds(2))) << "still converting";
    auto answer = client.ReadFinalResponse();
    ASSERT_TRUE(answer);
    const std::string said = std::to_string(answer->status) + " " + json::GetString(*json::Parse(answer->body), "detail");
    EXPECT_TRUE(c.answers.contains(said)) << said;
  }
}

// An export whose sign-in ended between the check of its caller and its start (here the run
// registry is told of a sign-out whose tokens the store still takes) is answered as a request of
// an ended sign-in, not as a server that stops; once the server stops, that is what it says.
TEST_F(Md2wordHangUpTest, AnExportRefusedForItsOwnerIsNoServerStopping) {
  auto& slots = server_.server().Context().Service<agent::kit::SessionRunSlots>();
  auto row = db::FindById(DB(), identity::UserModel(), user_id_);
  ASSERT_TRUE(row);
  slots.EndRunsOfSignIns(user_id_, row->token_generation);
  auto refused = Call("POST", "/api/agent/md2word/export", user_, std::string(R"({"html":"<p>x</p>"})"));
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Detail(refused), "Invalid token");

  ASSERT_TRUE(slots.EndAll(std::chrono::seconds(1)));
  auto stopping = Call("POST", "/api/agent/md2word/export", admin_, std::string(R"({"html":"<p>x</p>"})"));
  EXPECT_EQ(stopping.status, 503) << stopping.body;
  EXPECT_EQ(Detail(stopping), "服务正在停止");
}

// A client that ends its sending side after its requests (a FIN) is no client gone: the export
// runs to its end and is answered, and so is a request pipelined behind it.
TEST_F(Md2wordHangUpTest, AClientThatFinishesSendingGetsItsExportAndWhatFollows) {
  FakeOfficeSetting mode(server_.DataDir(), "FAKE_SOFFICE_MODE", "ok");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_.port()) + "\r\n";
  const std::string body = R"({"html":"<p>x</p>"})";
  const std::string exported = "POST /api/agent/md2word/export HTTP/1.1\r\n" + host + "Authorization: Bearer " + user_ +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
  for (const std::string& behind : {std::string(), "GET /health HTTP/1.1\r\n" + host + "\r\n"}) {
    http::test::RawClient client(static_cast<uint16_t>(server_.port()));
    ASSERT_TRUE(client.Send(exported + behind));
    client.FinishSending();
    auto answer = client.ReadFinalResponse();
    ASSERT_TRUE(answer) << behind;
    EXPECT_EQ(answer->status, 200) << behind << answer->body;
    EXPECT_EQ(answer->body.substr(0, 2), "PK") << behind;
    if (!behind.empty()) {
      auto health = client.ReadFinalResponse();
      ASSERT_TRUE(health);
      EXPECT_EQ(health->body, R"({"status":"ok"})");
    }
    EXPECT_TRUE(client.ReadsEOF()) << behind;
  }
}

}  // namespace
}  // namespace orv::test
