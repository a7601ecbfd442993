// What the server reads of a request before its route took it: a body its route refuses is never
// read, an accepted form past its in-memory share goes to a file, trailers never act as header
// fields; and answers of a few megabytes leave without holding their handlers' threads.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "support/test_support.h"
#include "platform/http/multipart.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace orv::http {
namespace {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

constexpr std::string_view kBoundary = "b0undary";

std::string FormHead(std::string_view path, uint64_t length, std::string_view extra = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) +
         "\r\n";
}

std::string Form(std::string_view file_bytes) {
  return "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" + std::string(file_bytes) +
         "\r\n--" + std::string(kBoundary) + "--\r\n";
}

// A server whose routes the router declares, with the router's verdict on bodies; handlers
// count what they saw.
class BodyGateTest : public ::testing::Test {
 protected:
  BodyGateTest() {
    router_.Post("/api/open", [this](ResponseWriter& w, Request& r) { Saw(w, r); });
    router_.Delete("/api/open", [this](ResponseWriter& w, Request& r) { Saw(w, r); });
    router_.Handle(
        "POST", "/api/signed/{id}", [this](ResponseWriter& w, Request& r) { Saw(w, r); },
        [this](const Request& head) {
          ++asked_;
          gate_saw_id_ = head.Param("id");
          BodyAdmission verdict{.limit = 1 << 20};
          if (head.Header("Authorization") != "Bearer ok") verdict = {.refuse_status = 401, .refuse_text = "Not signed in"};
          return verdict;
        });
    router_.Post("/api/form", [this](ResponseWriter& w, Request& r) {
      Saw(w, r);
      auto form = ParseMultipart(r, 1024);
      ASSERT_TRUE(form) << form.error().message;
      const UploadedFile* file = (*form)->File("file");
      ASSERT_NE(file, nullptr);
      auto bytes = file->ReadAll();
      ASSERT_TRUE(bytes);
      form_note_ = (*form)->Value("note");
      form_file_ = std::move(*bytes);
    });
    ServerOptions options;
    options.json_errors_prefix = "/api";
    options.body_in_memory = 64 << 10;
    options.spill_dir = spills_.path();
    options.body_gate = [this](const Request& head) { return router_.AdmitBody(head); };
    server_ = std::make_unique<TestServer>(router_.AsHandler(), options);
  }

  void Saw(ResponseWriter& w, Request& r) {
    ++handled_;
    body_in_memory_ = r.body.size();
    body_in_file_ = r.body_file ? r.body_file->size() : 0;
    w.Write("ok");
  }

  uint16_t Port() { return server_->Port(); }

  orv::test::TempDir spills_;
  Router router_;
  std::unique_ptr<TestServer> server_;
  std::atomic<int> handled_{0};
  std::atomic<int> asked_{0};
  std::string gate_saw_id_;
  size_t body_in_memory_ = 0;
  uint64_t body_in_file_ = 0;
  std::string form_note_, form_file_;
};

// Only the head of a 64 MiB form is sent: the refusal comes without one byte of the body, and
// the connection ends after it.
TEST_F(BodyGateTest, ABodyItsRouteRefusesIsAnsweredWithoutBeingRead) {
  struct Case {
    std::string name, head;
    int status;
    std::string detail;
    std::string allow;
  };
  const uint64_t big = 64ull << 20;
  const std::vector<Case> cases = {
      {"no route", FormHead("/api/nothing", big), 404, "Not Found", ""},
      {"another method", "PUT /api/open HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\n",
       405, "Method Not Allowed", "POST, DELETE"},
      {"not signed in", FormHead("/api/signed/7", big), 401, "Not signed in", ""},
      {"over the route's limit", FormHead("/api/signed/7", big, "Authorization: Bearer ok\r\n"), 413,
       "Request Entity Too Large", ""},
      {"chunked, not signed in",
       "POST /api/signed/7 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 401, "Not signed in", ""},
  };
  for (const auto& c : cases) {
    RawClient client(Port());
    ASSERT_TRUE(client.Send(c.head)) << c.name;
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->Header("connection"), "close") << c.name;
    EXPECT_EQ(resp->Header("allow"), c.allow) << c.name;
    EXPECT_LE(resp->headers.count("allow"), 1u) << c.name;
    auto body = json::Parse(resp->body);
    ASSERT_TRUE(body && body->is_object()) << c.name << ": " << resp->body;
    EXPECT_EQ(json::GetString(*body, "detail"), c.detail) << c.name;
    EXPECT_TRUE(client.ReadsEOF()) << c.name;
  }
  EXPECT_EQ(handled_, 0);
  EXPECT_EQ(gate_saw_id_, "7");  // the gate sees the route's parameters
}

TEST_F(BodyGateTest, AnAcceptedBodyIsReadAndSmallBodiesNeedNoVerdict) {
  const std::string small = Form("x");
  RawClient client(Port());
  ASSERT_TRUE(client.Send(FormHead("/api/signed/1", small.size()) + small));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);  // a small body is read first and its handler decides
  EXPECT_EQ(asked_, 0);

  const std::string larger = Form(std::string(100 << 10, 'y'));
  ASSERT_TRUE(client.Send(FormHead("/api/signed/1", larger.size(), "Authorization: Bearer ok\r\n") + larger));
  resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(handled_, 2);
}

// A form past the in-memory share goes on in a file; its parts read as from memory.
TEST_F(BodyGateTest, AFormPastItsInMemoryShareIsKeptInAFile) {
  std::string bytes(3 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string form = Form(bytes);
  RawClient client(Port());
  ASSERT_TRUE(client.Send(FormHead("/api/form", form.size()) + form));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(body_in_memory_, 0u);
  EXPECT_EQ(body_in_file_, form.size());
  EXPECT_EQ(form_note_, "hello");
  EXPECT_TRUE(form_file_ == bytes);

  const std::string small = Form("tiny");
  ASSERT_TRUE(client.Send(FormHead("/api/form", small.size()) + small));
  resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(body_in_memory_, small.size());
  EXPECT_EQ(body_in_file_, 0u);
  EXPECT_EQ(form_file_, "tiny");
}

// A field after a chunked body never reaches the request: not as a new field, nor replacing one.
TEST(ChunkedTrailers, NeverAddToOrReplaceTheHeader) {
  std::string authorization, type, body;
  TestServer server([&](ResponseWriter& w, Request& r) {
    authorization = r.Header("Authorization");
    type = r.Header("Content-Type");
    body = r.body;
    w.Write("ok");
  });
  RawClient client(server.Port());
  ASSERT_TRUE(client.Send(
      "POST /x HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\nAuthorization: Bearer admin\r\nContent-Type: application/json\r\n\r\n"));
  auto resp = client.ReadResponse();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(authorization, "");
  EXPECT_EQ(type, "text/plain");
  EXPECT_EQ(body, "hello");
}

// A header too large for the parser still has its request line: under the JSON prefix the
// refusal is {"detail"}.
TEST(HeaderLimits, AHeaderTooLargeUnderTheJsonPrefixIsRefusedInJson) {
  ServerOptions options;
  options.json_errors_prefix = "/api";
  TestServer server([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  for (const std::string path : {"/api/x", "/x"}) {
    RawClient client(server.Port());
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: t\r\n";
    for (int i = 0; i < 40; ++i) head += "X-Pad-" + std::to_string(i) + ": " + std::string(30000, 'a') + "\r\n";
    client.Send(head + "\r\n");
    auto resp = client.ReadResponse();
    ASSERT_TRUE(resp) << path;
    EXPECT_EQ(resp->status, 431) << path;
    if (path == "/api/x") {
      EXPECT_EQ(resp->Header("content-type"), "application/json; charset=utf-8");
      auto body = json::Parse(resp->body);
      ASSERT_TRUE(body && body->is_object()) << resp->body;
      EXPECT_EQ(json::GetString(*body, "detail"), "Request Header Fields Too Large");
    } else {
      EXPECT_EQ(resp->body, "431 Request Header Fields Too Large");
    }
  }
}

// Twenty clients ask for a 6 MiB answer, more than the sockets' buffers hold, and read none of
// it: every handler returns at once (the answer leaves from the connection, not the handler's
// thread) and another route answers meanwhile.
TEST(LargeAnswers, SlowReadersHoldNoHandlerThreads) {
  std::atomic<int> returned{0};
  Router router;
  const std::string large(6 << 20, 'z');
  router.Get("/large", [&](ResponseWriter& w, Request&) {
    w.Write(large);
    ++returned;
  });
  router.Get("/health", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  TestServer server(router.AsHandler());
  constexpr int kReaders = 20;
  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto client = std::make_unique<RawClient>(server.Port(), 20, 4096);
    ASSERT_TRUE(client->Send(test::Get("/large")));
    readers.push_back(std::move(client));
  }
  EXPECT_TRUE(orv::test::WaitUntil([&] { return returned == kReaders; }, 20s)) << returned << " handlers returned";
  auto health = orv::test::Get(server.Url("/health"));
  EXPECT_EQ(health.status, 200);
  // Each reader still gets its whole answer.
  auto answer = readers.front()->ReadResponse();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), large.size());
}

}  // namespace
}  // namespace orv::http
