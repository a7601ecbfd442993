// Faults are the server's, never the client's: a crowd of writes waits its turn for the one
// writer and none is lost; a store that cannot answer is 503 with Retry-After on any route; and
// with the process's descriptors used up a valid token is not signed out (401) and a file is not
// refused (403) or missing (404).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/session/records_fixture.h"
#include "platform/db/scope.h"
#include "platform/http/http_fixture.h"
#include "support/exhausted_descriptors.h"
#include "support/held_write_lock.h"
#include "support/wait.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// A server whose writes wait only 300 ms for a lock that another connection holds.
class StoreFaultsTest : public BackofficeTest {
 protected:
  StoreFaultsTest() : BackofficeTest(kShortBusyWait) {}

  HttpResponse CreateType(const std::string& code) {
    return Call("POST", "/api/dictionary/types", admin_, Json{{"code", code}, {"name", code}});
  }
};

// Many writes at once, the writer taken meanwhile for longer than any lock wait: each waits in
// line, each is answered 200, and each one acknowledged is stored.
TEST_F(StoreFaultsTest, ACrowdOfWritesWaitsItsTurnAndLosesNone) {
  constexpr int kWrites = 256;
  std::promise<void> release;
  std::promise<void> taken;
  auto holder = std::async(std::launch::async, [&] {
    return DB().ImmediateTransaction([&](db::Tx&) -> Result<> {
      taken.set_value();
      release.get_future().wait();
      return ::orv::Ok();
    });
  });
  taken.get_future().wait();
  std::vector<std::future<HttpResponse>> sent;
  for (int i = 0; i < kWrites; ++i)
    sent.push_back(std::async(std::launch::async, [this, i] { return CreateType("crowd-" + std::to_string(i)); }));
  // Longer than the lock wait: a write that gave up at it would have failed by now.
  std::this_thread::sleep_for(1s);
  release.set_value();
  ASSERT_TRUE(holder.get());

  std::vector<int64_t> acknowledged;
  for (auto& f : sent) {
    HttpResponse r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status == 200) acknowledged.push_back(Parse(r)["id"].get<int64_t>());
  }
  EXPECT_EQ(acknowledged.size(), static_cast<size_t>(kWrites));
  for (int64_t id : acknowledged) {
    auto rows = DB().Query("SELECT code FROM dictionary_types WHERE id = ?", {db::V(id)});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u) << "acknowledged type " << id << " is not stored";
  }
}

// A route with no failure mapping of its own: the held lock is the store's failure, answered
// 503 with Retry-After, and nothing was stored.
TEST_F(StoreFaultsTest, AStoreThatCannotWriteIsAnswered503WithRetryAfter) {
  {
    HeldWriteLock lock(server_.server().Settings().Sys.DB);
    HttpResponse r = CreateType("held");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "1");
    EXPECT_NE(Detail(r).find("database is locked"), std::string::npos) << r.body;
  }
  auto rows = DB().Query("SELECT id FROM dictionary_types WHERE code = 'held'");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  // A clash stays the client's, and a missing record stays missing.
  EXPECT_EQ(CreateType("twice").status, 200);
  EXPECT_EQ(CreateType("twice").status, 409);
  EXPECT_EQ(Call("PUT", "/api/dictionary/types/999999", admin_, Json{{"name", "x"}}).status, 404);
}

// Any operation under /api may meet a store that cannot answer: the document gives every one
// the 503 as it is answered, the error body with Retry-After.
TEST_F(StoreFaultsTest, EveryOperationDeclaresThe503OfAStoreThatCannotAnswer) {
  const Json doc = Parse(Call("GET", "/openapi.json", ""));
  int operations = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    if (!path.starts_with("/api/")) continue;
    for (const auto& [method, op] : item.items()) {
      Json busy = op["responses"].value("503", Json::object());
      EXPECT_EQ(busy["content"]["application/json"]["schema"].value("$ref", ""), "#/components/schemas/ErrorBody")
          << method << " " << path;
      EXPECT_TRUE(busy["headers"].contains("Retry-After")) << method << " " << path;
      ++operations;
    }
  }
  EXPECT_GT(operations, 200);
}

// Requests sent on one kept connection, opened before the descriptors ran out.
class DescriptorShortageTest : public SessionRoutesTest {
 protected:
  void SetUp() override {
    SessionRoutesTest::SetUp();
    client_ = std::make_unique<http::test::RawClient>(static_cast<uint16_t>(server_.port()));
    ASSERT_TRUE(client_->connected());
  }

  http::test::RawResponse Send(const std::string& path, const std::string& token) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                                "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_TRUE(client_->Send(request));
    auto answer = client_->ReadResponse();
    EXPECT_TRUE(answer) << path;
    return answer.value_or(http::test::RawResponse{});
  }

  std::unique_ptr<http::test::RawClient> client_;
};

// Every reader connection that is idle now, each held by a thread's scope, so that the next
// read has to open one of its own.
class IdleReadersHeld {
 public:
  explicit IdleReadersHeld(const db::DB& db) {
    std::shared_future<void> released = released_.get_future().share();
    while (db->ReaderStats().idle > 0 && threads_.size() < 8) {
      std::promise<void> took;
      auto took_it = took.get_future();
      threads_.emplace_back([db, released, took = std::move(took)]() mutable {
        db::ConnectionScope scope(db);
        (void)db->Query("SELECT 1");
        took.set_value();
        released.wait();
      });
      took_it.wait();
    }
  }
  ~IdleReadersHeld() {
    released_.set_value();
    for (auto& t : threads_) t.join();
  }

 private:
  std::promise<void> released_;
  std::vector<std::thread> threads_;
};

TEST_F(DescriptorShortageTest, AValidTokenWhoseUserCannotBeLookedUpIs503NotASignOut) {
  ASSERT_EQ(Send("/api/auth/me", user_).status, 200);
  // The answer leaves before its request gives its connection back.
  ASSERT_TRUE(WaitUntil([&] { return DB().ReaderStats().idle == DB().ReaderStats().open; }));
  IdleReadersHeld held(server_.server().Database());
  ASSERT_LT(DB().ReaderStats().open, 8u) << "the lookup must need a connection of its own";
  http::test::RawResponse r;
  {
    ExhaustedDescriptors shortage;
    r = Send("/api/auth/me", user_);
  }
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("retry-after"), "1");
  // Once descriptors are free again the same token works: it was never refused.
  EXPECT_EQ(Send("/api/auth/me", user_).status, 200);
}

TEST_F(DescriptorShortageTest, FileRoutesThatCannotOpenAre503NotARefusalOrAMissingFile) {
  const std::string sid = AddSession(user_id_).session_id;
  auto made = Call("POST", "/api/agent/sessions/" + sid + "/workspace/file-create", user_,
                   Json{{"path", "a.txt"}, {"content", "hello"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::vector<std::string> paths = {
      "/api/agent/sessions/" + sid + "/workspace/file-content?path=a.txt",
      "/api/agent/sessions/" + sid + "/workspace/files/a.txt",
      "/api/agent/sessions/" + sid + "/workspace/download?path=a.txt",
      "/api/agent/sessions/" + sid + "/workspace/file-list?path=",
  };
  for (const auto& path : paths) {
    ASSERT_EQ(Send(path, user_).status, 200) << path;
    http::test::RawResponse r;
    {
      ExhaustedDescriptors shortage;
      r = Send(path, user_);
    }
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.Header("retry-after"), "1") << path;
  }
}

// Descriptors running out part of the way through a file route (after its folder opened, in
// the middle of its path) still make no refusal and no missing file.
TEST_F(DescriptorShortageTest, AShortageAnywhereOnTheWayIsNeverARefusal) {
  const std::string sid = AddSession(user_id_).session_id;
  ASSERT_EQ(Call("POST", "/api/agent/sessions/" + sid + "/workspace/file-create", user_,
                 Json{{"path", "d/e/a.txt"}, {"content", "hello"}})
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/agent/knowledge-base/file-create", user_, Json{{"path", "d/e/k.md"}, {"content", "k"}}).status,
            200);
  const std::vector<std::string> paths = {
      "/api/agent/sessions/" + sid + "/workspace/file-content?path=d/e/a.txt",
      "/api/agent/sessions/" + sid + "/workspace/files/d/e/a.txt",
      "/api/agent/sessions/" + sid + "/workspace/file-list?path=d/e",
      "/api/agent/knowledge-base/file-content?path=d/e/k.md",
      "/api/agent/knowledge-base/file-list?path=d/e",
  };
  for (const auto& path : paths) {
    ASSERT_EQ(Send(path, user_).status, 200) << path;
    for (size_t left = 0; left <= 24; ++left) {
      http::test::RawResponse r;
      {
        ExhaustedDescriptors shortage(left);
        r = Send(path, user_);
      }
      EXPECT_TRUE(r.status == 200 || r.status == 503) << path << " with " << left << " free: " << r.status << " " << r.body;
    }
  }
}

}  // namespace
}  // namespace orv::test
