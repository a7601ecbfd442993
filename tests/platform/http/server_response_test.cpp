// How the server's response writer frames an answer into writes, seen through a fake connection.
#include "platform/http/server_response.h"

#include <gtest/gtest.h>

#include "platform/http/internal.h"

namespace orv::http::internal {
namespace {

// Stands in for the connection: Send collects the writes that leave while the answer is still
// open, and Complete keeps the one that ends it, along with whether the connection may be reused.
// Tests can then compare exact bytes and count writes without a socket.
class RecordingExchange final : public Exchange {
 public:
  bool Send(std::string bytes, bool) override {
    sends.push_back(std::move(bytes));
    return true;
  }
  void Complete(std::string bytes, bool reuse_connection) override {
    last = std::move(bytes);
    reuse = reuse_connection;
    completed = true;
  }
  std::optional<HandedConnection> Release() override { return std::nullopt; }
  bool ShuttingDown() const override { return false; }

  std::vector<std::string> sends;
  std::string last;
  bool reuse = false;
  bool completed = false;
};

// The caller keeps a copy of the pointer when it wants to mark the client gone behind the writer's
// back, as GoneClientFailsWritesAndEndsTheConnection does.
std::shared_ptr<Liveness> Live() {
  auto live = std::make_shared<Liveness>();
  live->ctx = Context::WithCancel(Context::Background());
  return live;
}

TEST(ServerResponse, TheDateOfAnAnswerIsTheFixedFormOfItsInstant) {
  using namespace std::chrono;
  // Besides the plain case these take the epoch itself, a leap day in a century year, and
  // 2038-01-19 03:14:08, which is second 2,147,483,648: one more than a signed 32-bit count can
  // hold.
  struct Case {
    sys_seconds at;
    std::string text;
  } cases[] = {
      {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {sys_days{2038y / January / 19} + 3h + 14min + 8s, "Tue, 19 Jan 2038 03:14:08 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHTTPDate(c.at + 999ms), c.text);  // a part of a second is dropped
    EXPECT_EQ(ParseHTTPDate(c.text), c.at) << c.text;
  }
}

TEST(ServerResponse, ALineBreakInAHeaderFieldCannotStartAFieldOfItsOwn) {
  RecordingExchange exchange;
  ServerResponse w(exchange, Live(), {});
  w.Header().Set("X-Note", "a\r\nSet-Cookie: s=1");
  w.Header().Set("X-Name\nSet-Cookie", "b");
  w.Write("ok");
  w.Finish();
  EXPECT_EQ(exchange.last.find("\nSet-Cookie"), std::string::npos) << exchange.last;
  // CR and LF each turn into one space, hence the two spaces after the a; the name below holds a
  // lone LF and gets one.
  EXPECT_NE(exchange.last.find("\r\nX-Note: a  Set-Cookie: s=1\r\n"), std::string::npos) << exchange.last;
  EXPECT_NE(exchange.last.find("\r\nX-Name Set-Cookie: b\r\n"), std::string::npos) << exchange.last;
  EXPECT_TRUE(exchange.last.ends_with("\r\n\r\nok")) << exchange.last;
}

TEST(ServerResponse, StreamedAnswerSendsItsHeadWithTheFirstChunkAndEndsInTheLastWrite) {
  RecordingExchange exchange;
  ServerResponse w(exchange, Live(), {});
  w.Header().Set("Content-Type", "text/event-stream");
  ASSERT_TRUE(w.Write("data: 1\n\n"));
  EXPECT_TRUE(exchange.sends.empty());  // held until flushed
  ASSERT_TRUE(w.Flush());
  ASSERT_EQ(exchange.sends.size(), 1u);
  const std::string& first = exchange.sends[0];
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The chunk size is hexadecimal and counts the payload alone: "data: 1" is seven bytes and its
  // two line feeds make nine. The CRLF after them belongs to the chunk.
  EXPECT_TRUE(first.ends_with("\r\n\r\n9\r\ndata: 1\n\n\r\n")) << first;

  ASSERT_TRUE(w.Write("data: 2\n\n"));
  ASSERT_TRUE(w.Flush());
  ASSERT_EQ(exchange.sends.size(), 2u);
  EXPECT_EQ(exchange.sends[1], "9\r\ndata: 2\n\n\r\n");
  // Left unflushed, so Finish can put this chunk and the closing zero chunk into the single write
  // given to Complete; the count of sends stays at two.
  w.Write("tail");
  w.Finish();
  EXPECT_EQ(exchange.sends.size(), 2u);
  EXPECT_EQ(exchange.last, "4\r\ntail\r\n0\r\n\r\n");
  EXPECT_TRUE(exchange.reuse);
}

TEST(ServerResponse, BufferedAnswerLeavesInOneWriteAfterTheHandler) {
  RecordingExchange exchange;
  ServerResponse w(exchange, Live(), {});
  w.WriteHeader(201);
  w.Write("{\"a\":");
  w.Write("1}");
  w.Finish();
  EXPECT_TRUE(exchange.sends.empty());
  ASSERT_TRUE(exchange.completed);
  EXPECT_TRUE(exchange.last.starts_with("HTTP/1.1 201 Created\r\n"));
  // The length spans both writes, five bytes and two. It can be stated only because nothing was
  // flushed before the handler ended.
  EXPECT_NE(exchange.last.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_TRUE(exchange.last.ends_with("\r\n\r\n{\"a\":1}"));
}

TEST(ServerResponse, GoneClientFailsWritesAndEndsTheConnection) {
  RecordingExchange exchange;
  auto live = Live();
  ServerResponse w(exchange, live, {});
  // Marked before the first write: Write must then return false, which is how a handler learns
  // that nobody is listening.
  live->MarkGone();
  EXPECT_FALSE(w.Write("x"));
  w.Finish();
  EXPECT_FALSE(exchange.reuse);
}

}  // namespace
}  // namespace orv::http::internal
