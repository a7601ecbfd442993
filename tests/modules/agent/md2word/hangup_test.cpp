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
#include <string>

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
  struct Case {
    const char* name;
    std::function<int(int64_t user, const std::string& token)> end;
  } cases[] = {
      {"sign-out", [&](int64_t, const std::string& token) { return Call("POST", "/api/auth/logout", token).status; }},
      {"disable",
       [&](int64_t u, const std::string&) {
         return Call("PUT", "/api/users/" + std::to_string(u), admin_, std::string(R"({"is_active":false})")).status;
       }},
      {"delete", [&](int64_t u, const std::string&) { return Call("DELETE", "/api/users/" + std::to_string(u), admin_).status; }},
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
    EXPECT_EQ(answer->status, 503) << answer->body;
  }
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
