/*
 * Builds the shared ground for voice tests: a server fixture wired to a fake speech service, and a
 * WebSocket client that plays the browser. The fixture starts the fake before the server, because
 * the server's settings need its address, then puts in a ticket service that runs on a clock the
 * test can move. Tests store rows straight in the database and drive the module over HTTP. The
 * client's handlers put incoming messages and the close into a locked state, and the test thread
 * waits on that state.
 */
#pragma once
// A real server whose speech service is the fake one, with stored sessions and messages to read
// aloud and a browser-side WebSocket for the live stream.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "common/settings_group/system_config.h"
#include "fakes/speech_service.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"
#include "modules/agent/voice/asr.h"
#include "platform/db/mapper.h"
#include "platform/net/websocket.h"
#include "support/backoffice_fixture.h"

namespace orv::agent::voice {

// Being a base listed before BackofficeTest, this is built first and destroyed last. A plain
// member of VoiceServerTest would not exist yet when the constructor reads speech.URL() for the
// settings text.
struct SpeechFake {
  fakes::SpeechService speech;
};

class VoiceServerTest : protected SpeechFake, public test::BackofficeTest {
 protected:
  explicit VoiceServerTest(const std::string& extra_ini = "")
      : BackofficeTest("voice_service_url = " + speech.URL() + "/\n" + extra_ini) {}

  void SetUp() override {
    // The base set-up comes first because the replacement goes into the services of the server it
    // leaves behind. The lambda reads now_ at each call, so a test that stores a later time ages
    // the tickets without sleeping.
    BackofficeTest::SetUp();
    // Tickets on the test's elapsed clock, and short waits at a stream's end.
    server_.server().Services().Emplace<ASRTickets>(ElapsedClock([this] { return now_.load(); }),
                                                    ASRTickets::Waits{std::chrono::milliseconds(300),
                                                                      std::chrono::milliseconds(2000)});
  }

  Json Configure(Json extra = Json::object()) {
    Json body{{"enabled", true}, {"asr_enabled", true}, {"app_id", "app-1"}, {"access_token", "tok-1"}};
    // Keys in extra replace the defaults: {"enabled": false} sends a disabled configuration with
    // the other fields unchanged.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return Ok("PUT", "/api/agent/voice/config", body);
  }

  std::string StoredRow() {
    auto row = db::Query(DB(), settings_group::SystemConfigModel()).Where("\"key\" = ?", {db::V("voice_service")}).Take();
    EXPECT_TRUE(row && *row);
    // EXPECT records a failed lookup but does not leave the function, so the row is checked again
    // before use and a failure yields an empty string.
    return row && *row ? (*row)->value_json : "";
  }

  void InsertRole(const std::string& role_id, const std::string& voice_id, bool active = true) {
    model::Role r;
    r.role_id = role_id;
    r.name = role_id;
    r.voice_id = voice_id;
    r.is_active = active;
    // A failed ASSERT returns from this helper and not from the calling test, which runs on with
    // the failure recorded.
    ASSERT_TRUE(db::Insert(DB(), model::RoleModel(), r));
  }
  void InsertSession(const std::string& session_id, int64_t user_id, const std::string& role_id = "") {
    model::Session s;
    s.session_id = session_id;
    s.user_id = user_id;
    s.name = session_id;
    s.role_id = role_id;
    ASSERT_TRUE(db::Insert(DB(), model::SessionModel(), s));
  }
  void InsertMessage(const std::string& session_id, const std::string& message_id, const Json& content) {
    model::Message m;
    m.session_id = session_id;
    m.message_id = message_id;
    m.role = "assistant";
    m.content_json = json::Dump(content);
    ASSERT_TRUE(db::Insert(DB(), model::MessageModel(), m));
  }
  // One text block inside an array, the shape of stored content from which FinalText picks what to
  // read aloud.
  static Json TextContent(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

  test::HttpResponse Speak(const std::string& session_id, const std::string& message_id,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::HttpRequest req;
    req.method = "POST";
    req.url = server_.URL("/api/agent/voice/tts/stream");
    req.headers = std::move(headers);
    req.headers.emplace_back("Authorization", "Bearer " + user_);
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::Dump(Json{{"session_id", session_id}, {"message_id", message_id}});
    return test::Fetch(req);
  }

  std::string CacheDir() const { return server_.DataDir() + "/cache/voice"; }
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload turns a missing cache directory into an empty list instead of an
    // exception. Names are sorted below because directory order is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(CacheDir(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Atomic because the clock lambda may be called on server threads while the test moves the time.
  std::atomic<ElapsedClock::TimePoint> now_{ElapsedClock().Now()};
};

// The browser's side of the live stream. What the handlers fill is shared with them: the
// connection may still report its close on an I/O thread after this object is gone.
class BrowserSocket {
 public:
  BrowserSocket(net::IoThreads& io, const std::string& url) {
    net::ws::Handlers h;
    // Each handler holds its own reference to the state and never captures this. Data that does
    // not parse as JSON is kept as a JSON string, so a test can still see it.
    h.on_message = [state = state_](net::ws::Message m) {
      std::lock_guard lock(state->mu);
      auto parsed = json::Parse(m.data);
      state->messages.push_back(parsed ? *parsed : Json(m.data));
      state->cv.notify_all();
    };
    h.on_closed = [state = state_](const Error&) {
      std::lock_guard lock(state->mu);
      state->closed = true;
      state->cv.notify_all();
    };
    auto conn = net::ws::Connection::Dial(io, Context::Background(), url, {}, std::move(h));
    if (!conn) {
      // ASSERT cannot be used in a constructor, so a failed dial leaves conn_ null. Check Ok()
      // before sending or leaving, since those methods use conn_ without a test.
      ADD_FAILURE() << "dial " << url << ": " << conn.error().message;
      return;
    }
    conn_ = *conn;
  }
  ~BrowserSocket() {
    if (conn_) conn_->Abort();
  }

  bool Ok() const { return conn_ != nullptr; }
  void SendBinary(std::string pcm) { ASSERT_TRUE(conn_->Send(std::move(pcm), net::ws::Kind::kBinary)); }
  void SendText(std::string text) { ASSERT_TRUE(conn_->Send(std::move(text), net::ws::Kind::kText)); }
  void Leave() { conn_->Abort(); }

  // The next message (null when the socket closed first or nothing came within 20 s).
  Json Next() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !state_->messages.empty() || state_->closed; });
    // The queue is looked at before the closed flag matters, so messages that arrived before a
    // close are still handed out one by one, and null follows once they are used up.
    if (state_->messages.empty()) return nullptr;
    Json m = std::move(state_->messages.front());
    state_->messages.pop_front();
    return m;
  }
  // Waits for the server to close the socket; the messages left unread.
  std::vector<Json> UntilClosed() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_->closed; });
    EXPECT_TRUE(state_->closed);
    // This copies the queue and does not empty it, so a later Next() would return the same
    // messages again.
    return {state_->messages.begin(), state_->messages.end()};
  }

 private:
  // The mutex guards both messages and closed, and each change to either one notifies cv.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Json> messages;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<net::ws::Connection> conn_;
};

}  // namespace orv::agent::voice
