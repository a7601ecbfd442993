// The relay stream readers: the event-stream reading, the relay events, the waits between
// attempts, and whole readers against a fake relay on loopback behind the real server.
#include "modules/agent/session/relay_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/relay_server.h"
#include "modules/agent/session/push_fixture.h"
#include "platform/json/json.h"
#include "support/wait.h"

namespace orv::agent::session {
namespace {

using namespace std::chrono_literals;

// Each event is recorded before the refusal is decided, so an event the handler refuses still
// shows up in events. The lambda holds a pointer to this object, so a Seen must stay in place for
// as long as its reader is fed.
struct Seen {
  std::vector<std::pair<std::string, std::string>> events;
  RelayEventReader Reader(std::string fail_on = "") {
    return RelayEventReader([this, fail_on](const std::string& event, const std::string& data) -> Result<> {
      events.emplace_back(event, data);
      if (!fail_on.empty() && data == fail_on) return Fail("handler refused");
      return {};
    });
  }
};

TEST(RelayStream, EventsAreGatheredAcrossReadsAndLines) {
  Seen seen;
  auto reader = seen.Reader("bad");
  // A line starting with a colon is a comment, lines may end in CRLF or LF, and one space after
  // the field's colon is dropped. Two data lines join with a line feed, giving {"a":, a line feed
  // and 1}. Of two event lines the later one wins, and the id reaches no handler.
  const std::string stream =
      ": hello\r\n"
      "event: message.new\r\n"
      "data: {\"a\":\n"
      "data:1}\n"
      "id: 7\n"
      "\n"
      "\n"                      // an empty event: nothing
      "event: first\n"
      "event: second\n"
      "data\n"                  // a field without a colon: empty data
      "\n"
      "data: bad\n"
      "\n"                      // the handler refuses: the reading goes on
      "data: last";             // no line feed before the end
  // Byte by byte: every split point of every line is met.
  for (char c : stream) ASSERT_TRUE(reader.Feed(std::string_view(&c, 1)));
  // The last event has neither a line feed nor a blank line, so it is Finish that hands it over.
  // Finish returns an error even for an ordinary end: EOF tells the caller that the connection is
  // over.
  auto end = reader.Finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "EOF");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"message.new", "{\"a\":\n1}"}, {"second", ""}, {"", "bad"}, {"", "last"}};
  EXPECT_EQ(seen.events, want);
}

TEST(RelayStream, AnUnfinishedEventsErrorEndsTheReadingAndLongLinesAreRefused) {
  Seen seen;
  auto reader = seen.Reader("bad");
  // Without a line feed the text is only held, so Feed succeeds and the handler first runs inside
  // Finish. Its error then takes the place of EOF, whereas a refusal in mid-stream does not fail
  // Feed.
  ASSERT_TRUE(reader.Feed("data: bad"));
  EXPECT_EQ(reader.Finish().error().message, "handler refused");

  auto long_line = seen.Reader();
  // The prefix "data: " is 6 bytes, so this line is exactly kMaxLine long and still accepted. The
  // next byte comes in a separate read and is refused: the limit counts the whole line gathered so
  // far, not a single read.
  EXPECT_TRUE(long_line.Feed("data: " + std::string(RelayEventReader::kMaxLine - 6, 'x')));
  EXPECT_FALSE(long_line.Feed("y"));

  auto cancelled = seen.Reader();
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  EXPECT_EQ(cancelled.Feed("data: x\n", ctx).error().message, "context canceled");
}

TEST(RelayStream, RelayEventsBecomePushedItems) {
  struct Case {
    std::string name;
    std::string event;
    std::string data;
    std::string item;  // "" when ignored
  };
  // The sender's name is trimmed and serves as both id and name, a numeric sessionId or rawid
  // becomes a string, and sent_at is left out when there is no timestamp. A blank groupName gives
  // no name, yet a sessionType of GroupChat still makes the conversation a group. Comparing dumped
  // text pins the order of the keys too.
  const Case cases[] = {
      {"named by the stream", "message.new",
       R"({"sourceName":" 张三 ","content":"你好","sessionId":12345678901234,"rawid":987,"timestamp":1700000000})",
       R"({"platform":"weixin","conversation_type":"private","conversation_id":"12345678901234",)"
       R"("conversation_name":"","sender_id":"张三","sender_name":"张三","text":"你好","sent_at":1700000000,)"
       R"("external_message_id":"987"})"},
      {"named by the payload in capitals", "", R"({"event":"MESSAGE.NEW","sourceName":"a","content":"b"})",
       R"({"platform":"weixin","conversation_type":"private","conversation_id":"","conversation_name":"",)"
       R"("sender_id":"a","sender_name":"a","text":"b","external_message_id":""})"},
      {"a group by its kind", "message.new",
       R"({"sourceName":"a","content":"b","groupName":"  ","sessionType":"GroupChat"})",
       R"({"platform":"weixin","conversation_type":"group","conversation_id":"","conversation_name":"",)"
       R"("sender_id":"a","sender_name":"a","text":"b","external_message_id":""})"},
      {"another event", "message.read", R"({"sourceName":"a","content":"b"})", ""},
      {"no name at all", "", R"({"sourceName":"a","content":"b"})", ""},
  };
  for (const auto& c : cases) {
    // There are three outcomes: an error for a payload that cannot be used, success with an empty
    // value for an event to ignore, and success with an item. Ignoring an event is therefore not a
    // failure.
    auto item = DecodeRelayEvent(c.event, c.data);
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(*item ? json::Dump(**item) : "", c.item) << c.name;
  }
  // An array is valid JSON but gets the format error all the same, because the payload has to be
  // an object.
  EXPECT_EQ(DecodeRelayEvent("message.new", "[1]").error().message, "事件 JSON 格式错误");
  EXPECT_EQ(DecodeRelayEvent("message.new", R"({"content":"b"})").error().message,
            "message.new 缺少 sourceName 或 content");
  EXPECT_EQ(DecodeRelayEvent("message.new", R"({"sourceName":"a","content":" "})").error().message,
            "message.new 缺少 sourceName 或 content");
  // Numbers and structured values are kept as the relay wrote them.
  struct Written {
    std::string data;
    std::string text, id;
  } written[] = {
      {R"({"sourceName":"a","content":12.50,"rawid":1e3})", "12.50", "1e3"},
      {R"({"sourceName":"a","content": {"a": [1, 2]} ,"rawid":"1e3"})", R"({"a": [1, 2]})", "1e3"},
      {R"({"sourceName":"a","content":-0.0,"rawid":12345678901234567890123})", "-0.0", "12345678901234567890123"},
      {R"({"sourceName":"a","content":[true, "x\"]"],"rawid":1,"rawid":2.0})", R"([true, "x\"]"])", "2.0"},
      {R"({"sourceName":"a","content":{"k":1}})", R"({"k":1})", ""},
  };
  // Passing through a double would turn 12.50 into 12.5 and 1e3 into 1000, and the 23-digit id
  // does not fit in 64 bits. Spaces around a structured value go while those inside stay, a
  // bracket within a string does not end the array, the later of two rawid keys wins, and a
  // missing one gives an empty id.
  for (const auto& w : written) {
    auto item = DecodeRelayEvent("message.new", w.data);
    ASSERT_TRUE(item && *item) << w.data;
    EXPECT_EQ((**item)["text"], w.text) << w.data;
    EXPECT_EQ((**item)["external_message_id"], w.id) << w.data;
  }
}

TEST(RelayWaits, GrowToTheCeilingAndStartOverAfterAWorkingConnection) {
  // The argument of Next is how long the last connection lasted. With the default timing the waits
  // double from 2000 ms, and the fifth, which would be 32000, is cut to 30000.
  net::Backoff backoff(RelayBackoffTiming(RelayTiming{}));
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.Next(0ms).count());
  EXPECT_EQ(waits, (std::vector<int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  // Ten seconds counts as a working connection and puts the wait back to 2000. One millisecond
  // less does not, so the doubling goes on to 4000.
  EXPECT_EQ(backoff.Next(10s).count(), 2000);
  EXPECT_EQ(backoff.Next(9999ms).count(), 4000);
  EXPECT_EQ(WaitText(30s), "30s");
  EXPECT_EQ(WaitText(250ms), "250ms");
}

TEST(RelayWaits, TheLoopWaitsBetweenAttemptsAndStopsWhenCancelled) {
  // Attempts 1 to 4 fail at once and give waits of 5, 10, 20 and 20 ms. Attempt 5 lasts 70 ms,
  // above the healthy 60, so the wait after it is 5 again, and attempt 6 gives 10.
  RelayTiming timing{.first_wait = 5ms, .max_wait = 20ms, .healthy = 60ms};
  auto ctx = Context::WithCancel(Context::Background());
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> errors;
  int attempts = 0;
  RunRelayLoop(
      ctx, timing,
      [&](const ContextPtr&) -> Result<> {
        ++attempts;
        if (attempts == 5) std::this_thread::sleep_for(70ms);  // a connection that worked a while
        // The attempt still returns an error after cancelling, but the loop ends without reporting
        // another wait. That is why seven attempts leave six waits.
        if (attempts == 7) ctx->Cancel();
        return Fail("refused " + std::to_string(attempts));
      },
      [&](std::chrono::milliseconds wait, const Error& e) {
        waits.push_back(wait);
        errors.push_back(e.message);
      });
  EXPECT_EQ(attempts, 7);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{5ms, 10ms, 20ms, 20ms, 5ms, 10ms}));
  EXPECT_EQ(errors.front(), "refused 1");
}

class RelayReaders : public PushTest {
 protected:
  void SetUp() override {
    PushTest::SetUp();
    // The base set-up has to come first, since Readers() looks the service up in the running
    // server. Waits are short to keep the tests quick, and healthy is 5s so that a stream which
    // breaks at once does not reset them.
    Readers().SetTiming(RelayTiming{.first_wait = 50ms, .max_wait = 200ms, .healthy = 5s, .connect_timeout = 2s});
  }

  // The readers go before the relay they read.
  void TearDown() override {
    Readers().StopAll();
    PushTest::TearDown();
  }

  PushReaders& Readers() { return server_.server().Services().Get<PushReaders>(); }

  // Settings go through the HTTP route, so the reader is started the way a user's change would
  // start it. An empty token is left out of the body. The ASSERT leaves only this helper, so a
  // failed call does not end the test by itself.
  void Follow(const std::string& session_id, const std::string& url, const std::string& token = "") {
    Json body = {{"sse_enabled", true}, {"sse_url", url}};
    if (!token.empty()) body["sse_token"] = token;
    auto r = Call("PUT", PushSettingsPath(session_id), user_, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  static bool Eventually(const std::function<bool()>& done) { return test::WaitUntil(done, 5s); }

  static std::string NewMessage(const std::string& rawid, const std::string& text) {
    return "event: message.new\ndata: " +
           json::Dump(Json{{"sourceName", "张三"}, {"content", text}, {"rawid", rawid}, {"timestamp", 1700000000}}) +
           "\n\n";
  }

  fakes::RelayServer relay_;
};

TEST_F(RelayReaders, EventsAreStoredOnceWithTheTokenSentAndTheOwnerTold) {
  const std::string id = NewSession(user_id_, "scripted");
  auto events = OpenEvents(user_);
  const std::string split = NewMessage("r2", "分两行");
  // The cut falls inside the JSON, just before the content key. With the pause after it the event
  // arrives in two parts, and the first half must be kept until the rest comes.
  const size_t cut = split.find("\"content\"");
  relay_.Play(fakes::RelayScript::Stream()
                  .Raw(": ping\n\n")
                  .Raw(NewMessage("r1", "第一条"))
                  .Raw(NewMessage("r1", "第一条"))  // sent twice
                  .Raw(split.substr(0, cut))
                  .Pause(30ms)
                  .Raw(split.substr(cut))
                  .Raw("event: message.new\ndata: {\"content\":\"无发送者\"}\n\n")
                  .HoldOpen());
  Follow(id, relay_.URL(), "tok-9");

  ASSERT_TRUE(Eventually([&] { return Messages(id).size() == 2; }));
  auto stored = Messages(id);
  EXPECT_EQ(json::Dump((*json::Parse(stored[0].content_json))[1]["text"]), R"("微信的张三：第一条")");
  EXPECT_EQ((*json::Parse(stored[1].content_json))[1]["text"], "微信的张三：分两行");
  // The stored time is the payload's timestamp, not the moment of arrival.
  EXPECT_EQ(stored[0].created_at.Unix(), 1700000000);
  // One notice comes for each stored message, each with a count of 1 rather than a running total.
  // The total is the session's unread_count, which is 2 although the relay sent four events.
  EXPECT_EQ(events->NextEvent()["count"], 1);
  EXPECT_EQ(events->NextEvent()["count"], 1);

  auto request = relay_.Requests().front();
  EXPECT_EQ(request.headers.Get("Authorization"), "Bearer tok-9");
  EXPECT_EQ(request.headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(request.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(relay_.RequestCount(), 1u);  // the stream stays open: no reconnect
  EXPECT_EQ(Row(id).unread_count, 2);
}

TEST_F(RelayReaders, RefusalsAndForeignRedirectsStoreNothingAndAreRetried) {
  const std::string id = NewSession(user_id_, "scripted");
  // Scripts are played in order, one for each request. This refusal and the foreign redirect below
  // each end an attempt, and the next request comes only after a wait.
  relay_.Play(fakes::RelayScript::Refuse(401, std::string(3000, 'u')));
  relay_.Play(fakes::RelayScript::Redirect("http://10.1.2.3:5031/api/v1/push/messages"));
  relay_.Play(fakes::RelayScript::Redirect("/moved"));  // to this machine: followed
  relay_.Play(fakes::RelayScript::Stream().Raw(NewMessage("r1", "到了")).HoldOpen());
  Follow(id, relay_.URL());

  ASSERT_TRUE(Eventually([&] { return Messages(id).size() == 1; }));
  auto requests = relay_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].path, "/moved");
  // The redirect to another machine was never requested; the retries kept their waits.
  EXPECT_GE(requests[1].at - requests[0].at, 45ms);
  // The second wait is twice the first, 100 ms after 50, and the bounds allow 5 ms of slack.
  EXPECT_GE(requests[2].at - requests[1].at, 95ms);
  // A gap below the shortest wait shows that the local redirect was followed within the same
  // attempt and not retried.
  EXPECT_LT(requests[3].at - requests[2].at, 45ms);
}

TEST_F(RelayReaders, ABrokenStreamIsRetriedAndDeletingTheSessionStopsTheReader) {
  const std::string id = NewSession(user_id_, "scripted");
  relay_.Play(fakes::RelayScript::Stream().Raw(NewMessage("r1", "一")));  // ends at once
  // The second connection sends r1 again, as a relay may after a break. Two stored messages in the
  // end mean that repeats are recognised across connections, not just within one.
  relay_.Play(fakes::RelayScript::Stream().Raw(NewMessage("r1", "一")).Raw(NewMessage("r2", "二")).HoldOpen());
  Follow(id, relay_.URL());
  ASSERT_TRUE(Eventually([&] { return Messages(id).size() == 2 && relay_.OpenStreams() == 1; }));
  EXPECT_TRUE(Readers().Running(id));

  ASSERT_EQ(Call("DELETE", SessionPath(id, ""), user_).status, 200);
  // No polling here: the reader has to be gone by the time the delete is answered. The relay
  // notices the closed stream a little later, so that check does poll.
  EXPECT_FALSE(Readers().Running(id));
  EXPECT_TRUE(Eventually([&] { return relay_.OpenStreams() == 0; }));
  const size_t requests = relay_.RequestCount();
  // This is longer than the longest wait of 200 ms, so a reader that was still alive would have
  // connected again by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay_.RequestCount(), requests);
}

TEST_F(RelayReaders, AChangedAddressReplacesTheReaderAndSwitchingOffStopsIt) {
  const std::string id = NewSession(user_id_, "scripted");
  // This relay is destroyed when the test body ends, before TearDown stops the readers. Switching
  // the reader off at the end of the test keeps it from outliving the relay it reads.
  fakes::RelayServer second;
  relay_.Play(fakes::RelayScript::Stream().HoldOpen());
  second.Play(fakes::RelayScript::Stream().Raw(NewMessage("r1", "新地址")).HoldOpen());
  Follow(id, relay_.URL());
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));

  Follow(id, second.URL());
  ASSERT_TRUE(Eventually([&] { return Messages(id).size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return relay_.OpenStreams() == 0; }));

  ASSERT_EQ(Call("PUT", PushSettingsPath(id), user_, Json{{"sse_enabled", false}}).status, 200);
  EXPECT_FALSE(Readers().Running(id));
  EXPECT_TRUE(Eventually([&] { return second.OpenStreams() == 0; }));
}

TEST_F(RelayReaders, StoredSettingsStartTheirReadersWhenTheModuleMounts) {
  const std::string id = NewSession(user_id_, "scripted");
  relay_.Play(fakes::RelayScript::Stream().Raw(NewMessage("r1", "重启后")).HoldOpen());
  // Rows written straight to the database bypass the settings route, so no reader starts until
  // Restore goes through them.
  model::SessionMessagePushConfig row;
  row.session_id = id;
  row.user_id = user_id_;
  row.sse_enabled = true;
  row.sse_url = relay_.URL();
  ASSERT_TRUE(db::Insert(DB(), model::SessionMessagePushConfigModel(), row));
  model::SessionMessagePushConfig stranger = row;  // names a session of nobody: skipped
  // The copy was made after the first insert, so its id is cleared to let this row get a key of
  // its own.
  stranger.id = 0;
  stranger.session_id = "gone";
  ASSERT_TRUE(db::Insert(DB(), model::SessionMessagePushConfigModel(), stranger));

  Readers().Restore();
  ASSERT_TRUE(Eventually([&] { return Messages(id).size() == 1; }));
  EXPECT_FALSE(Readers().Running("gone"));
}

// Two servers in one process: each stops the readers it started, and only those.
TEST_F(RelayReaders, StoppingOneServerLeavesTheOtherServersReadersRunning) {
  const std::string id = NewSession(user_id_, "scripted");
  relay_.Play(fakes::RelayScript::Stream().HoldOpen());
  relay_.Play(fakes::RelayScript::Stream().HoldOpen());
  Follow(id, relay_.URL());
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));

  test::TestServer other;
  model::Session session;
  session.session_id = "other-server-session";
  session.user_id = 1;
  session.name = "新会话";
  session.config_json = "{}";
  session.runtime_state = "{}";
  ASSERT_TRUE(db::Insert(*other.server().Database(), model::SessionModel(), session));
  PushReaders& other_readers = other.server().Services().Get<PushReaders>();
  model::SessionMessagePushConfig follow;
  follow.session_id = session.session_id;
  follow.user_id = session.user_id;
  follow.sse_enabled = true;
  follow.sse_url = relay_.URL();
  // The reader is started directly on the other server's service, with a session row that exists
  // only in that server's database. Both readers follow the same relay, which now holds two
  // streams.
  other_readers.Configure(session, follow);
  ASSERT_TRUE(Eventually([&] { return relay_.OpenStreams() == 2; }));
  EXPECT_TRUE(other_readers.Running(session.session_id));

  // Its readers are stopped by the time Shutdown returns (they end before its database closes).
  ASSERT_TRUE(other.server().Shutdown(Context::WithTimeout(Context::Background(), 5s)));
  EXPECT_FALSE(other_readers.Running(session.session_id));
  other.Stop();
  // The count must stop at one, not zero. It cannot tell which stream is left, so the next check
  // asks the first server for its own reader.
  EXPECT_TRUE(Eventually([&] { return relay_.OpenStreams() == 1; }));
  EXPECT_TRUE(Readers().Running(id));
}

}  // namespace
}  // namespace orv::agent::session
