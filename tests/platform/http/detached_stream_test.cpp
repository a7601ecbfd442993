// Answers handed to an asynchronous writer (http::Detach): they outlive their handler, hold no
// thread while they wait, never make their sender wait, and end whichever side ends them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "http_fixture.h"
#include "platform/http/server.h"

namespace orv::http {
namespace detached_test {

using namespace std::chrono_literals;
using test::RawClient;
using test::TestServer;

int CountThreads() {
  int n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// A server whose every request opens a detached stream with ": open" as its first bytes; the
// streams are kept by request path ("/events/<n>").
struct StreamServer {
  explicit StreamServer(DetachOptions options = {}, ServerOptions server_options = {})
      : server(
            [this, options](ResponseWriter& w, Request& r) {
              w.Header().Set("Content-Type", "text/event-stream");
              w.Write(": open\n\n");
              DetachOptions mine = options;
              mine.on_end = [this] { ++ended; };
              auto stream = Detach(w, std::move(mine));
              std::lock_guard lock(mu);
              if (stream) streams[r.path] = std::move(stream);
            },
            std::move(server_options)) {}

  size_t Count() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  std::shared_ptr<DetachedStream> At(size_t i) {
    std::lock_guard lock(mu);
    return streams.at("/events/" + std::to_string(i));
  }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<DetachedStream>> streams;
  std::atomic<int> ended{0};
  TestServer server;
};

// Opens a stream and reads its head and first chunk.
std::unique_ptr<RawClient> OpenStream(uint16_t port, size_t n) {
  auto client = std::make_unique<RawClient>(port);
  EXPECT_TRUE(client->Send(test::Get("/events/" + std::to_string(n))));
  auto head = client->ReadResponse(/*head=*/true);
  EXPECT_TRUE(head && head->status == 200 && head->Header("transfer-encoding") == "chunked");
  EXPECT_EQ(client->ReadUntil("\r\n"), "8\r\n");
  EXPECT_EQ(client->ReadExactly(10), ": open\n\n\r\n");
  return client;
}

// The next chunk's bytes; empty at the end of the answer.
std::string NextChunk(RawClient& client) {
  std::string size_line = client.ReadUntil("\r\n");
  if (size_line.empty()) return "";
  size_t size = std::stoul(size_line, nullptr, 16);
  std::string data = client.ReadExactly(size);
  client.ReadExactly(2);
  return data;
}

TEST(DetachedStream, AThousandOpenStreamsHoldNoThreadsAndEachGetsItsOwnBytes) {
  StreamServer s;
  auto warm = OpenStream(s.server.Port(), 1000);
  const int before = CountThreads();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < 1000; ++i) clients.push_back(OpenStream(s.server.Port(), i));
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 1001; }));
  EXPECT_LE(CountThreads(), before + 16);  // a thread per stream would be a thousand

  for (size_t i = 0; i < clients.size(); i += 97) EXPECT_TRUE(s.At(i)->Send("data: " + std::to_string(i) + "\n\n"));
  for (size_t i = 0; i < clients.size(); i += 97) EXPECT_EQ(NextChunk(*clients[i]), "data: " + std::to_string(i) + "\n\n");
}

TEST(DetachedStream, EndsWhenClosedWhenTheClientLeavesAndWhenTheServerStops) {
  std::unique_ptr<RawClient> closed, left, at_stop;
  {
    StreamServer s;
    closed = OpenStream(s.server.Port(), 0);
    left = OpenStream(s.server.Port(), 1);
    at_stop = OpenStream(s.server.Port(), 2);
    ASSERT_TRUE(WaitFor([&] { return s.Count() == 3; }));

    s.At(0)->Close();
    EXPECT_EQ(NextChunk(*closed), "");  // the last chunk
    EXPECT_TRUE(closed->ReadsEOF());
    EXPECT_TRUE(s.At(0)->Closed());
    EXPECT_FALSE(s.At(0)->Send("late"));

    left->Close();
    EXPECT_TRUE(WaitFor([&] { return s.ended == 2; }));
    EXPECT_TRUE(s.At(1)->Closed());
    EXPECT_FALSE(s.At(2)->Closed());
    ASSERT_TRUE(s.server.server().Shutdown(Context::Background()));
    EXPECT_EQ(s.ended, 3);
    EXPECT_TRUE(s.At(2)->Closed());
    EXPECT_FALSE(s.At(2)->Send("after the server stopped"));
  }
  EXPECT_EQ(NextChunk(*at_stop), "");
}

TEST(DetachedStream, KeepAliveBytesGoOutOnlyWhenNothingElseDid) {
  DetachOptions options;
  options.keepalive = 100ms;
  options.keepalive_bytes = ": beat\n\n";
  StreamServer s(options);
  auto client = OpenStream(s.server.Port(), 0);
  EXPECT_EQ(NextChunk(*client), ": beat\n\n");
  EXPECT_EQ(NextChunk(*client), ": beat\n\n");
}

TEST(DetachedStream, AClientThatDoesNotReadLosesPiecesAndTheSenderNeverWaits) {
  DetachOptions options;
  options.max_pending = 2;
  StreamServer s(options);
  auto client = OpenStream(s.server.Port(), 0);
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 1; }));
  auto stream = s.At(0);
  const std::string piece(1 << 20, 'p');
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {  // far more than the socket buffers hold
    if (stream->Send(piece)) ++accepted;
    else refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(stream->Closed());
  // Once the client reads, what was accepted arrives whole, and new pieces go through again.
  for (int i = 0; i < accepted; ++i) ASSERT_EQ(NextChunk(*client).size(), piece.size()) << i;
  bool sent = false;  // the last pieces' writes may not have been seen done yet
  EXPECT_TRUE(WaitFor([&] { return sent || (sent = stream->Send("again")); }));
  EXPECT_EQ(NextChunk(*client), "again");
}

}  // namespace detached_test
}  // namespace orv::http
