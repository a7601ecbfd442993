#include "platform/net/jsonrpc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/http/http_fixture.h"
#include "platform/process/process.h"
#include "support/programs.h"

namespace orv::net::jsonrpc {
namespace {

using namespace std::chrono_literals;
using test::Opts;

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("write failed", ErrorCode::kIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Two peers joined by two pipes, as a parent and a child's stdio are. Closing one closes its
// output, which ends the other.
struct PipedPeers {
  PipedPeers(Options left_options, Options right_options) {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    left_in = b[1];
    right_in = a[1];
    left = Make(b[0], a[1], std::move(left_options));
    right = Make(a[0], b[1], std::move(right_options));
  }

  static std::unique_ptr<Peer> Make(int read_fd, int write_fd, Options options) {
    auto out = std::make_shared<std::atomic<int>>(write_fd);
    auto on_close = std::move(options.on_close);
    options.on_close = [out, on_close] {
      if (int fd = out->exchange(-1); fd >= 0) ::close(fd);
      if (on_close) on_close();
    };
    std::shared_ptr<const void> read_end(nullptr, [read_fd](const void*) { ::close(read_fd); });
    return Peer::OverLines(
        read_fd, [out](std::string_view line) { return WriteAll(out->load(), line); }, std::move(options), 1 << 20,
        read_end);
  }

  int left_in, right_in;  // the write ends of the pipes each peer reads
  std::unique_ptr<Peer> left, right;
};

Json ResultOf(const orv::Result<Reply>& reply) {
  EXPECT_TRUE(reply) << reply.error().message;
  return reply && reply->result ? *reply->result : Json("<none>");
}

// A slow request is answered after a quick one sent later; while a request waits, the other
// side asks a question of its own; the answers find their calls by id.
TEST(JsonRpcPeer, AnswersOutOfOrderAndRequestsBothWays) {
  std::promise<void> quick_answered;
  std::shared_future<void> release = quick_answered.get_future().share();
  Peer* right_peer = nullptr;
  Options right;
  right.on_request = [&](const ContextPtr& ctx, const std::string& method, const Json& params) -> orv::Result<Json> {
    if (method == "slow") {
      release.wait();
      return Json{{"slow", params["n"]}};
    }
    if (method == "outer") {
      auto inner = right_peer->Call(ctx, "inner", Json{{"q", "name?"}});
      if (!inner) return Fail(inner.error());
      return Json{{"outer", *inner->result}};
    }
    if (method == "fail") return Fail("it went wrong");
    return Json{{"quick", params["n"]}};
  };
  Options left;
  left.on_request = [](const ContextPtr&, const std::string& method, const Json& params) -> orv::Result<Json> {
    return Json{{"asked", method}, {"q", params["q"]}};
  };
  PipedPeers peers(std::move(left), std::move(right));
  right_peer = peers.right.get();

  auto slow = std::async(std::launch::async, [&] { return peers.left->Call(nullptr, "slow", Json{{"n", 1}}); });
  EXPECT_EQ(ResultOf(peers.left->Call(nullptr, "quick", Json{{"n", 2}})), Json({{"quick", 2}}));
  quick_answered.set_value();
  EXPECT_EQ(ResultOf(slow.get()), Json({{"slow", 1}}));

  EXPECT_EQ(ResultOf(peers.left->Call(nullptr, "outer", Json::object())),
            Json({{"outer", {{"asked", "inner"}, {"q", "name?"}}}}));

  auto failed = peers.left->Call(nullptr, "fail", Json::object());
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(*failed->error, Json({{"code", kServerError}, {"message", "it went wrong"}}));
}

// Notifications arrive in order; lines that are no message are passed over; a request
// without a handler is answered "method not supported"; a call ends with its context.
TEST(JsonRpcPeer, NotificationsMalformedLinesAndUnhandledRequests) {
  std::mutex mu;
  std::vector<std::string> heard;
  Options right;
  right.on_notification = [&](const std::string& method, const Json& params) {
    std::lock_guard lock(mu);
    heard.push_back(method + " " + json::Dump(params));
  };
  Options left;
  left.accept_bare_answers = true;
  PipedPeers peers(std::move(left), std::move(right));

  ASSERT_TRUE(WriteAll(peers.right_in, "not json\n[1,2]\n{\"jsonrpc\":\"2.0\",\"method\":5}\n\n"
                                       "{\"jsonrpc\":\"2.0\",\"method\":\"raw\",\"params\":[1]}\n"));
  ASSERT_TRUE(peers.left->Notify("first", Json{{"x", 1}}));
  ASSERT_TRUE(peers.left->Notify("second", Json::object()));

  auto unhandled = peers.left->Call(nullptr, "anything", Json::object());
  ASSERT_TRUE(unhandled);
  ASSERT_TRUE(unhandled->error);
  EXPECT_EQ((*unhandled->error)["code"], kMethodNotFound);
  {
    std::lock_guard lock(mu);  // the notifications were read before the request's line
    EXPECT_EQ(heard, (std::vector<std::string>{"raw [1]", R"(first {"x":1})", "second {}"}));
  }

  // The right side answers nothing: the call waits until its context ends.
  Peer silent([](const ContextPtr&, std::string_view) { return Ok(); }, {});
  auto ended = silent.Call(Context::WithTimeout(Context::Background(), 50ms), "wait", Json::object());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorCode::kCancelled)) << ended.error().message;

  // An answer by id alone counts only where the peer accepts it; a fractional id is cut.
  Peer* strict_peer = nullptr;
  Peer strict(
      [&](const ContextPtr&, std::string_view) {
        strict_peer->Receive(R"({"jsonrpc":"2.0","id":1})");
        strict_peer->Receive(R"({"jsonrpc":"2.0","id":"1","result":"text id"})");
        strict_peer->Receive(R"({"jsonrpc":"2.0","id":1.0,"result":"one"})");
        return Ok();
      },
      {});
  strict_peer = &strict;
  EXPECT_EQ(ResultOf(strict.Call(nullptr, "x", Json::object())), "one");
}

// A child that exits while a request waits ends the call, and later calls fail at once.
TEST(JsonRpcPeer, AChildExitingMidRequestEndsTheCall) {
  auto started = process::Process::Start(Opts({"/bin/sh", {"-c", "read line; echo 'bye' >&2; exit 3"}}));
  ASSERT_TRUE(started) << started.error().message;
  std::shared_ptr<process::Process> child(std::move(*started));
  Options options;
  options.on_close = [p = child.get()] { p->Kill(); };
  auto peer = Peer::OverLines(child->StdoutFd(), [p = child.get()](std::string_view line) { return p->Write(line); },
                              std::move(options), 1 << 20, child);
  auto call = peer->Call(nullptr, "work", Json::object());
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(ErrorCode::kIO)) << call.error().message;
  EXPECT_TRUE(peer->Closed());
  EXPECT_FALSE(peer->Call(nullptr, "again", Json::object()));
  EXPECT_FALSE(peer->Notify("note", Json::object()));
  EXPECT_EQ(child->Wait().code, 3);
}

// One request per POST: the server side answers with Answer, the client side is a peer.
TEST(JsonRpcPeer, OverHttp) {
  std::mutex mu;
  std::vector<std::string> notified;
  RequestHandler on_request = [](const ContextPtr&, const std::string& method, const Json& params) -> orv::Result<Json> {
    if (method == "add") return Json(params["a"].get<int>() + params["b"].get<int>());
    return Fail("unknown method " + method);
  };
  NotificationHandler on_notification = [&](const std::string& method, const Json&) {
    std::lock_guard lock(mu);
    notified.push_back(method);
  };
  http::test::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    auto answer = Answer(r.ctx, r.body, on_request, on_notification);
    if (!answer) return w.WriteHeader(202);
    w.Header().Set("Content-Type", "application/json");
    w.Write(*answer);
  });

  auto peer = Peer::OverHttp(server.Url("/rpc"), {}, {});
  EXPECT_EQ(ResultOf(peer->Call(nullptr, "add", Json{{"a", 2}, {"b", 3}})), 5);
  auto unknown = peer->Call(nullptr, "nope", Json::object());
  ASSERT_TRUE(unknown && unknown->error);
  EXPECT_EQ((*unknown->error)["message"], "unknown method nope");
  ASSERT_TRUE(peer->Notify("seen", Json::object()));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(notified, std::vector<std::string>{"seen"});
  }

  const std::pair<std::string, Json> raw[] = {
      {"garbage", {{"code", kParseError}, {"message", "parse error"}}},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", {{"code", kInvalidRequest}, {"message", "invalid request"}}},
      {R"([{"jsonrpc":"2.0","id":5,"method":"add"}])", {{"code", kInvalidRequest}, {"message", "invalid request"}}},
  };
  for (const auto& [body, error] : raw) {
    auto resp = httpclient::PostJSON(server.Url("/rpc"), body);
    ASSERT_TRUE(resp);
    auto answer = json::Parse(resp->body);
    ASSERT_TRUE(answer) << resp->body;
    EXPECT_EQ((*answer)["error"], error) << body;
  }

  auto down = Peer::OverHttp("http://127.0.0.1:1/rpc", {}, {});
  EXPECT_FALSE(down->Call(nullptr, "add", Json::object()));
}

// One byte over the cap fails the call with the cap in its text, whether the server announced
// the length or streamed the body in chunks; the same peer then reads an answer of the cap whole.
TEST(JsonRpcPeer, OverHttpAnswersAreBounded) {
  http::test::TestServer server([](http::ResponseWriter& w, http::Request& r) {
    auto call = json::Parse(r.body);
    if (!call) return w.WriteHeader(400);
    const Json& params = (*call)["params"];
    const std::string head = R"({"jsonrpc":"2.0","id":)" + json::Dump((*call)["id"]) + R"(,"result":")";
    const std::string tail = "\"}";
    const size_t size = kMaxHttpAnswerBytes + params["extra"].get<size_t>();
    const std::string padding(size - head.size() - tail.size(), 'x');
    w.Header().Set("Content-Type", "application/json");
    if (!params["chunked"].get<bool>()) return (void)w.Write(head + padding + tail);
    w.Write(head);
    w.Flush();
    for (size_t at = 0; at < padding.size(); at += 1 << 20) w.Write(std::string_view(padding).substr(at, 1 << 20));
    w.Write(tail);
  });

  const struct {
    size_t extra;
    bool chunked;
    bool read;
  } cases[] = {{1, false, false}, {1, true, false}, {size_t{8} << 20, true, false}, {0, true, true}};
  auto peer = Peer::OverHttp(server.Url("/rpc"), {}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "extra " << c.extra << (c.chunked ? ", chunked" : ", with a length"));
    auto reply = peer->Call(nullptr, "big", Json{{"extra", c.extra}, {"chunked", c.chunked}});
    if (c.read) {
      ASSERT_TRUE(reply) << reply.error().message;
      ASSERT_TRUE(reply->result && reply->result->is_string());
      EXPECT_GT(reply->result->get_ref<const std::string&>().size(), kMaxHttpAnswerBytes - 64);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().Is(ErrorCode::kIO));
      EXPECT_EQ(reply.error().message, "jsonrpc: the server's answer is larger than 32 MiB");
    }
  }
}

}  // namespace
}  // namespace orv::net::jsonrpc
