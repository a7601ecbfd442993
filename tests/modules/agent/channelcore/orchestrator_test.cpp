// The inbound orchestrator on a real database: the session bound to a chat, its keys, name and
// model, the refresh, group text stored without a run, the reply drawn from the run's events,
// one session for two first messages, the sender's mark, and a turn that ends with its owner.
#include "modules/agent/channelcore/orchestrator.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fakes/scripted_runtime.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "modules/agent/session/hub.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::test {
namespace {

namespace core = agent::channelcore;
using agent::model::Session;

// Stands in for the chat platform: it keeps the run's events and the replies apart, so a test can
// tell what was observed from what was sent to the chat. Writes take the lock; the tests read the
// vectors without it, after Handle has returned.
class RecordingSink final : public core::ReplySink {
 public:
  void OnEvent(const Json& event) override {
    std::lock_guard lock(mu_);
    events.push_back(event);
  }
  // Reports success each time, so no test here covers a reply that the platform refuses.
  Result<> SendText(const ContextPtr&, const std::string& text) override {
    std::lock_guard lock(mu_);
    texts.push_back(text);
    return Ok();
  }
  std::mutex mu_;
  std::vector<Json> events;
  std::vector<std::string> texts;
};

// An open event stream of the owner's window.
class CapturedStream final : public http::DetachedStream {
 public:
  // Accepts all bytes, and Closed stays false, so the hub sees a window that is open for the whole
  // test.
  bool Send(std::string bytes) override {
    std::lock_guard lock(mu_);
    sent += bytes;
    return true;
  }
  void Close() override {}
  bool Closed() const override { return false; }
  std::mutex mu_;
  std::string sent;
};

// Gives the orchestrator a real database and a scripted runtime. A test scripts the run's events,
// passes in a message, and then reads the sink, the stored session and the payloads the runtime
// received.
class OrchestratorTest : public RunContextTest {
 protected:
  void SetUp() override {
    RunContextTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so without this check
    // the set-up would go on with services that may be missing.
    if (HasFatalFailure()) return;
    runtime_ = std::make_shared<EventScriptRuntime>("zede");
    // The factory returns this same instance each time, so the object a test scripts and inspects
    // is the one that runs the turn.
    mc_.Service<agent::kit::RuntimeRegistry>().SetBuiltinFactory([r = runtime_] { return r; });
    // Lets a single sender, "friend", count as allowed. The test of the sender's mark relies on
    // this.
    channel_ = AddChannel("qq", "default-assistant", R"({"allowed_sender_ids":["friend"]})");
  }

  // The default owner 1 is the user that later tests subscribe a window for and whose runs they
  // end.
  int64_t AddChannel(const std::string& type, const std::string& role_id, const std::string& config,
                     bool enabled = true, int64_t owner = 1) {
    agent::model::Channel c;
    c.user_id = owner;
    c.name = "bot";
    c.channel_type = type;
    c.config_json = config;
    c.is_enabled = enabled;
    c.role_id = role_id;
    EXPECT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
    // Sets the flag by SQL after the insert, so the row is disabled for certain whatever the
    // insert wrote for false.
    if (!enabled) {
      EXPECT_TRUE(DB().Exec("UPDATE agent_channels SET is_enabled = 0 WHERE id = ?", {db::V(c.id)}));
    }
    return c.id;
  }

  // Without an owner the role is a system role; with one it is personal to that user.
  void AddRole(const std::string& role_id, const std::string& runtime, bool active = true,
               std::optional<int64_t> owner = std::nullopt) {
    agent::model::Role r;
    r.role_id = role_id;
    r.name = role_id;
    r.prompt = "prompt of " + role_id;
    r.runtime = runtime;
    r.is_active = active;
    r.is_system = !owner;
    r.created_by = owner;
    ASSERT_TRUE(db::Insert(DB(), agent::model::RoleModel(), r));
    if (!active) {
      ASSERT_TRUE(DB().Exec("UPDATE agent_roles SET is_active = 0 WHERE id = ?", {db::V(r.id)}));
    }
  }

  // In a direct chat the peer is the sender, so both ids are the same. The channel is read from
  // channel_ at the time of the call, so a test can redirect later messages by assigning that
  // member.
  core::InboundMessage Direct(const std::string& peer, const std::string& text = "hi") {
    core::InboundMessage m;
    m.channel_id = static_cast<uint64_t>(channel_);
    m.platform = "qq";
    m.peer_type = "direct";
    m.peer_id = peer;
    m.sender_id = peer;
    m.sender_name = "QQ用户";
    m.text = text;
    return m;
  }
  // Here the peer is the group, while the sender is one of its members. The session therefore
  // belongs to the group, and the sender's name has to travel in the text.
  core::InboundMessage Group(const std::string& group, bool mentioned, const std::string& text) {
    core::InboundMessage m = Direct(group, text);
    m.peer_type = "group";
    m.sender_id = "member-1";
    m.sender_name = "张三";
    m.conversation_name = "读书会";
    m.mentioned = mentioned;
    return m;
  }

  Session Stored(const std::string& session_id) {
    auto s = db::Query(DB(), agent::model::SessionModel()).Where("session_id = ?", {db::V(session_id)}).First();
    EXPECT_TRUE(s) << session_id;
    return s.value_or(Session{});
  }
  // Returns the first column of the first row, or -1 when the query fails or yields no row, so a
  // failure is not mistaken for a count of zero.
  int64_t Count(const std::string& sql) {
    auto rows = DB().Query(sql);
    EXPECT_TRUE(rows);
    return rows && !rows->empty() ? rows->front().Int(rows->front().Columns().front()) : -1;
  }

  std::shared_ptr<EventScriptRuntime> runtime_;
  int64_t channel_ = 0;
  // Built with the fixture, before SetUp installs the runtime factory, so it cannot have taken the
  // runtime at construction.
  core::Orchestrator orchestrator_{mc_};
};

// Calls PrepareSession alone, which makes and binds the session without starting a run, and then
// checks the stored row rather than the returned object.
TEST_F(OrchestratorTest, AFirstMessageMakesTheBoundSessionWithItsKeysNameAndModel) {
  AddProvider("http://127.0.0.1:9", "deepseek", "deepseek-chat");
  core::InboundMessage m = Direct("user-1");
  // Each metadata entry becomes a key of its own at the top level of the session's config, beside
  // the binding keys.
  m.metadata = {{"qq_scope", "c2c"}, {"qq_target_id", "user-1"}};
  auto s = orchestrator_.PrepareSession(m);
  ASSERT_TRUE(s) << s.error().message;
  Session stored = Stored(s->session_id);
  EXPECT_EQ(stored.name, "QQ用户");
  EXPECT_EQ(stored.session_type, "ai");
  EXPECT_EQ(stored.runtime, "zede");
  EXPECT_EQ(stored.role_id, "default-assistant");
  EXPECT_EQ(stored.max_turns, 2000);
  EXPECT_FALSE(stored.workspace_dir.empty());
  Json config = stored.Config();
  EXPECT_EQ(config["source"], "qq");
  EXPECT_EQ(config["channel_id"], channel_);
  EXPECT_EQ(config["peer_type"], "direct");
  EXPECT_EQ(config["peer_id"], "user-1");
  EXPECT_EQ(config["receive_id"], "user-1");
  EXPECT_EQ(config["sender_id"], "user-1");
  EXPECT_EQ(config["permission_mode"], "bypassPermissions");
  EXPECT_EQ(config["qq_scope"], "c2c");
  EXPECT_EQ(config["model_source"], "local") << "the default provider's default model";
  EXPECT_TRUE(config["model_config_id"].is_number());

  // A channel that names its model keeps it, whatever the default.
  const int64_t named = AddChannel("qq", "default-assistant", R"({"model_name":"m-9","thinking_enabled":false})");
  core::InboundMessage n = Direct("user-1");
  n.channel_id = static_cast<uint64_t>(named);
  auto other = orchestrator_.PrepareSession(n);
  ASSERT_TRUE(other);
  EXPECT_NE(other->session_id, s->session_id) << "one session per channel and peer";
  Json named_config = Stored(other->session_id).Config();
  EXPECT_EQ(named_config["model_name"], "m-9");
  EXPECT_EQ(named_config["thinking_enabled"], false);
  // The default provider still exists, but its id must not be stored beside the channel's own
  // model name.
  EXPECT_FALSE(named_config.contains("model_config_id"));
}

// A direct chat takes the sender's name and a group the conversation's name, both trimmed. When
// that is blank, the name is the platform's label plus the kind of chat. The wecom group ignores
// its sender "x", and "lark", which has no label, appears under its own id.
TEST_F(OrchestratorTest, SessionNamesFollowTheChat) {
  struct Case {
    std::string platform, peer_type, sender_name, conversation_name, want;
  };
  for (const Case& c : std::vector<Case>{{"qq", "direct", " 小明 ", "", "小明"},
                                         {"qq", "direct", "  ", "", "QQ私聊"},
                                         {"wecom", "group", "x", "", "企业微信群聊"},
                                         {"weixin", "group", "x", " 家人 ", "家人"},
                                         {"lark", "direct", "", "", "lark私聊"}}) {
    core::InboundMessage m;
    m.platform = c.platform;
    m.peer_type = c.peer_type;
    m.sender_name = c.sender_name;
    m.conversation_name = c.conversation_name;
    EXPECT_EQ(core::SessionName(m), c.want) << c.platform << " " << c.peer_type;
  }
}

TEST_F(OrchestratorTest, LaterMessagesRefreshTheBindingAndTheName) {
  auto first = orchestrator_.PrepareSession(Direct("user-1"));
  ASSERT_TRUE(first);
  // Changes the name and adds a config key behind the orchestrator's back, to see which of the two
  // survives the next message.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET name = 'renamed' WHERE session_id = ?", {db::V(first->session_id)}));
  ASSERT_TRUE(agent::model::UpdateSessionConfig(DB(), first->id, [](Json& c) -> Result<> {
    c["note"] = "kept";
    return Ok();
  }));

  // The same channel and peer as before, so it must find the first session, now with a new sender
  // name and a metadata key.
  core::InboundMessage later = Direct("user-1");
  later.sender_name = "小红";
  later.metadata = {{"qq_message_id", "m-2"}};
  auto again = orchestrator_.PrepareSession(later);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, first->session_id);
  Session stored = Stored(first->session_id);
  EXPECT_EQ(stored.name, "小红") << "a rename made elsewhere gives way to the chat's name";
  Json config = stored.Config();
  EXPECT_EQ(config["sender_name"], "小红");
  EXPECT_EQ(config["qq_message_id"], "m-2");
  EXPECT_EQ(config["note"], "kept") << "the refresh changes only its own keys";
}

// Each case breaks one precondition and expects Handle to stop before it makes a session, sends a
// reply or starts a run.
TEST_F(OrchestratorTest, TheChannelAndItsRoleMustBeUsable) {
  AddRole("sleeping", "zede", /*active=*/false);
  AddRole("someone-elses", "zede", true, /*owner=*/99);
  ASSERT_TRUE(DB().Exec("INSERT INTO users (username, password_hash, is_active) VALUES ('resting', 'x', 0)"));
  const int64_t resting = DB().Query("SELECT id FROM users WHERE username = 'resting'")->front().Int("id");
  // The defaults describe a valid qq message, so a case names just what it changes. An empty want
  // stands for the not-found code, whose message text is not compared.
  struct Case {
    const char* name;
    int64_t channel;
    std::string platform = "qq";
    std::string peer = "p";
    std::string want;  // "" for the storage layer's not-found error
  };
  const std::vector<Case> cases = {
      {"blank peer", channel_, "qq", "  ", std::string(core::kMissingPeer)},
      {"blank platform", channel_, " ", "p", std::string(core::kMissingPeer)},
      {"disabled channel", AddChannel("qq", "default-assistant", "{}", /*enabled=*/false)},
      {"other platform", channel_, "wecom"},
      {"no role", AddChannel("qq", "", "{}"), "qq", "p", std::string(core::kNoRole)},
      {"inactive role", AddChannel("qq", "sleeping", "{}"), "qq", "p", std::string(core::kRoleUnavailable)},
      {"another user's personal role", AddChannel("qq", "someone-elses", "{}"), "qq", "p",
       std::string(core::kRoleUnavailable)},
      {"a disabled owner", AddChannel("qq", "default-assistant", "{}", true, resting), "qq", "p",
       std::string(core::kOwnerUnavailable)},
      {"a deleted owner", AddChannel("qq", "default-assistant", "{}", true, 4242), "qq", "p",
       std::string(core::kOwnerUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::InboundMessage m = Direct(c.peer);
    m.channel_id = static_cast<uint64_t>(c.channel);
    m.platform = c.platform;
    RecordingSink sink;
    core::Handled h = orchestrator_.Handle(Context::Background(), &sink, m);
    ASSERT_TRUE(h.error);
    if (c.want.empty()) {
      EXPECT_EQ(h.error->code, ErrorCode::kNotFound) << h.error->message;
    } else {
      EXPECT_EQ(h.error->message, c.want);
    }
    EXPECT_TRUE(h.result.session_id.empty());
    EXPECT_TRUE(sink.texts.empty()) << "nothing is sent";
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(runtime_->Payloads().empty());
}

// A group message that does not mention the bot is kept as a user message and ends there. A later
// one that does mention it continues the same session and starts a run.
TEST_F(OrchestratorTest, GroupTextWithoutMentionIsStoredWithoutARun) {
  RecordingSink sink;
  core::Handled quiet = orchestrator_.Handle(Context::Background(), &sink, Group("g-1", false, "  大家好 "));
  ASSERT_FALSE(quiet.error) << quiet.error->message;
  ASSERT_FALSE(quiet.result.session_id.empty());
  EXPECT_TRUE(runtime_->Payloads().empty());
  EXPECT_TRUE(sink.texts.empty());
  Session stored = Stored(quiet.result.session_id);
  EXPECT_EQ(stored.message_count, 1);
  EXPECT_EQ(stored.name, "读书会");
  auto rows = db::Query(DB(), agent::model::MessageModel())
                  .Where("session_id = ?", {db::V(quiet.result.session_id)})
                  .All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].role, "user");
  EXPECT_EQ((*rows)[0].status, "completed");
  // The stored text has the group's name, the sender and the trimmed message: "  大家好 " becomes
  // "[读书会]\n张三：大家好".
  EXPECT_EQ(*json::Parse((*rows)[0].content_json), Json::array({{{"text", "[读书会]\n张三：大家好"}, {"type", "text"}}}));

  runtime_->Script({{{"type", "message_completed"}, {"content", Json::array({{{"type", "text"}, {"text", "好"}}})}}});
  core::Handled asked = orchestrator_.Handle(Context::Background(), &sink, Group("g-1", true, "@bot 你好"));
  EXPECT_EQ(asked.result.session_id, quiet.result.session_id) << "the mentioned message runs in the same session";
  ASSERT_EQ(runtime_->Payloads().size(), 1u);
  // The payload carries just the new message, in the same form as the stored one; the earlier
  // group text is not repeated in it.
  EXPECT_EQ(runtime_->Payloads()[0]["message"], "[读书会]\n张三：@bot 你好");
  // The sink is shared by both messages, so a single text also proves that the first one got no
  // reply.
  EXPECT_EQ(sink.texts, std::vector<std::string>{"好"});
}

// Each case scripts the events of one run and compares what is sent with what the result holds.
// The two differ: an interrupted run keeps its partial text in the result but sends nothing, and
// an error is sent but leaves the result's text empty.
TEST_F(OrchestratorTest, TheReplyFollowsTheRunsEvents) {
  auto text_blocks = [](std::initializer_list<const char*> texts) {
    Json blocks = Json::array();
    for (const char* t : texts) blocks.push_back({{"type", "text"}, {"text", t}});
    return blocks;
  };
  const Json tool_use = {{"type", "tool_use_done"}, {"tool_name", "bash"}};
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<std::string> sent;
    std::string text;
    bool interrupted = false;
  };
  // In the first case the two kinds of delta are joined, "Hel" plus "lo ", and trimmed to "Hello".
  // In the second the last completed block with text wins, so "first" and the streamed "draft" are
  // dropped and " final " becomes "final". Text streamed before a tool call is dropped as well
  // when the completed message holds no text.
  const std::vector<Case> cases = {
      {"deltas alone", {{{"type", "message_delta"}, {"delta", "Hel"}}, {{"type", "text_token"}, {"token", "lo "}}},
       {"Hello"}, "Hello"},
      {"completed text beats the stream",
       {{{"type", "message_delta"}, {"delta", "draft"}},
        {{"type", "message_completed"}, {"content", text_blocks({"first", " final ", ""})}}},
       {"final"}, "final"},
      {"a tool without text sends nothing",
       {{{"type", "message_delta"}, {"delta", "thinking aloud"}}, tool_use,
        {{"type", "message_completed"}, {"content", Json::array({{{"type", "tool_use"}}})}}},
       {}, ""},
      {"completed content of another shape is no text",
       {{{"type", "message_delta"}, {"delta", "kept"}}, {{"type", "message_completed"}, {"content", "plain"}}},
       {"kept"}, "kept"},
      {"a think block before the answer",
       {{{"type", "message_completed"}, {"content", text_blocks({"<think>hmm</think>\nAnswer"})}}}, {"Answer"},
       "Answer"},
      {"an unclosed opening tag in capitals",
       {{{"type", "message_delta"}, {"delta", "Answer <THINK>never closed"}}}, {"Answer"}, "Answer"},
      {"an error event",
       {{{"type", "error"}, {"message", " model down "}}, {{"type", "done"}}},
       {std::string(core::kRunErrorReplyPrefix) + "model down"}, ""},
      {"an interrupt sends nothing",
       {{{"type", "message_delta"}, {"delta", "partial"}}, {{"type", "interrupted"}}}, {}, "partial", true},
      {"nothing at all", {{{"type", "done"}}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_->Script(c.events);
    // A new sink for each case, while the peer stays the same, so the runs share one session and
    // no text may carry over from the run before.
    RecordingSink sink;
    core::Handled h = orchestrator_.Handle(Context::Background(), &sink, Direct("reply-rules"));
    // An error event still gives a handled message: the failure is told to the chat and is not
    // returned as an error.
    EXPECT_FALSE(h.error);
    EXPECT_EQ(sink.texts, c.sent);
    EXPECT_EQ(h.result.text, c.text);
    EXPECT_EQ(h.result.interrupted, c.interrupted);
    EXPECT_EQ(sink.events.size(), c.events.size()) << "every event reaches the sink";
  }
}

// A bot's turn holds its session's run slot like every turn: the owner's end reaches it, and
// the messages are not cleared under it.
TEST_F(OrchestratorTest, ABotsTurnEndsWithItsOwner) {
  auto& slots = mc_.Service<agent::kit::SessionRunSlots>();
  size_t ended = 0;
  bool clearable = true;
  runtime_->Script({{{"type", "message_delta"}, {"delta", "partial"}}, {{"type", "done"}}});
  // The callback runs in the middle of the turn, after the delta, which is when the slot must be
  // held.
  runtime_->AfterEachDelta([&](size_t) {
    // Tried before the runs are ended, so the refusal comes from a turn that is still fully alive.
    clearable = slots.TryExclusive(runtime_->Sessions().back()).has_value();
    // User 1 owns the channel; the person who wrote to the bot has no part in whose run it is.
    ended = slots.EndRunsOfUser(1);
  });
  RecordingSink sink;
  orchestrator_.Handle(Context::Background(), &sink, Direct("leaving"));
  EXPECT_FALSE(clearable);
  EXPECT_EQ(ended, 1u);
  // The run's context has to carry the reason, so that a runtime can tell the owner's departure
  // from another kind of stop.
  EXPECT_TRUE(agent::kit::OwnerGone(runtime_->LastContext()));
  // The slot is given back once Handle returns, even for a turn that was cut short.
  EXPECT_EQ(slots.Runs(), 0u);
}

// Two kinds of failure: a run that the runtime refuses returns its error and sends a fixed
// apology, while a role with an unknown runtime returns no error and sends the reason as the
// reply. A session exists in both cases.
TEST_F(OrchestratorTest, ARefusedRunApologisesAndAnUnknownRuntimeReportsItself) {
  runtime_->Refuse("busy");
  RecordingSink sink;
  core::Handled refused = orchestrator_.Handle(Context::Background(), &sink, Direct("u"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message, "busy");
  EXPECT_FALSE(refused.result.session_id.empty());
  EXPECT_EQ(sink.texts, std::vector<std::string>{std::string(core::kRunFailedReply)});

  AddRole("ghost-runner", "no-such-runtime");
  // Direct reads channel_, so the next message goes to the new channel and gets a session of its
  // own although the peer is "u" again.
  channel_ = AddChannel("qq", "ghost-runner", "{}");
  RecordingSink ghost;
  core::Handled unknown = orchestrator_.Handle(Context::Background(), &ghost, Direct("u"));
  EXPECT_FALSE(unknown.error);
  EXPECT_EQ(ghost.texts, std::vector<std::string>{std::string(core::kRunErrorReplyPrefix) +
                                                  "Agent Runtime \"no-such-runtime\" 不存在或当前模式不可用"});
  // The unknown name is stored as the role gives it and is not replaced by a default runtime.
  EXPECT_EQ(Stored(unknown.result.session_id).runtime, "no-such-runtime");
}

// Eight threads send the first message of the same chat at once, and all must get the one session
// that was made.
TEST_F(OrchestratorTest, TwoFirstMessagesOfAChatMakeOneSession) {
  // One element per thread, sized beforehand, so the threads write without a lock and the vector
  // does not move under them.
  std::vector<std::string> ids(8);
  {
    // The inner scope matters: leaving it joins the threads, so every id is written before the
    // checks read them.
    std::vector<std::jthread> senders;
    for (size_t i = 0; i < ids.size(); ++i)
      senders.emplace_back([&, i] {
        auto s = orchestrator_.PrepareSession(Direct("same-peer"));
        if (s) ids[i] = s->session_id;
      });
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Eight failures would leave eight empty ids, which also count as one distinct value, so this
  // check is needed beside the one above.
  EXPECT_FALSE(ids[0].empty());
  // Looks in the table too, since a surplus session that no caller got back would not show among
  // the ids.
  EXPECT_EQ(Count("SELECT COUNT(*) AS n FROM agent_sessions WHERE config_json LIKE '%same-peer%'"), 1);
}

TEST_F(OrchestratorTest, EachTurnCarriesTheSendersMark) {
  // The star is stored with spaces around it, so the list is trimmed when it is read and then lets
  // any sender through.
  const int64_t open = AddChannel("qq", "default-assistant", R"({"allowed_sender_ids":[" * "]})");
  struct Case {
    int64_t channel;
    std::string sender;
    bool allowed;
  };
  // The stranger's message is run like the others; being absent from the list changes the mark in
  // the payload and does not stop the turn.
  for (const Case& c : std::vector<Case>{{channel_, "friend", true}, {channel_, "stranger", false}, {open, "anyone", true}}) {
    core::InboundMessage m = Direct(c.sender);
    m.channel_id = static_cast<uint64_t>(c.channel);
    (void)orchestrator_.Handle(Context::Background(), nullptr, m);
    // The runtime keeps the payloads of all runs, so the last one belongs to the message just
    // handled.
    EXPECT_EQ(runtime_->Payloads().back()["_channel_sender"],
              (Json{{"platform", "qq"}, {"channel_id", c.channel}, {"sender_id", c.sender}, {"allowed", c.allowed}}))
        << c.sender;
  }
}

TEST_F(OrchestratorTest, AnApprovalTheBotWaitsForIsOfferedToTheOwnersWindows) {
  auto window = std::make_shared<CapturedStream>();
  auto& hub = mc_.Service<agent::session::EventHub>();
  // Subscribes the window for user 1, the channel's owner. The message comes from a stranger, so
  // the event has to be routed by owner and not by sender.
  hub.Subscribe(1, hub.NextStreamId(), window);
  runtime_->Script({{{"type", "tool_approval_required"}, {"tool_name", "bash"}}, {{"type", "done"}}});
  // Without a sink the event has no way to the chat, and it must still reach the window.
  core::Handled h = orchestrator_.Handle(Context::Background(), nullptr, Direct("stranger"));
  ASSERT_FALSE(h.result.session_id.empty());
  EXPECT_NE(window->sent.find(R"("type":"tool_approval_required")"), std::string::npos) << window->sent;
  // The session id must be in the stream as well, so the window can tell which session waits for
  // the approval.
  EXPECT_NE(window->sent.find(h.result.session_id), std::string::npos) << window->sent;
}

// Asks SQLite for its query plan instead of measuring time. An index on an expression is used only
// if the query spells that expression the same way, so changing the shared SQL text or the index
// alone makes this fail.
TEST_F(OrchestratorTest, TheBoundSessionIsFoundThroughTheIndexOfItsPeer) {
  auto rows = DB().Query(std::string("EXPLAIN QUERY PLAN SELECT id FROM agent_sessions WHERE user_id = 1 AND ") +
                         std::string(agent::model::kBoundPeerSQL) + " IN ('a', 'b')");
  ASSERT_TRUE(rows);
  std::string plan;
  // A plan can have several rows, so all the details are joined before the index name is looked
  // for.
  for (const auto& row : *rows) plan += row.Text("detail") + "\n";
  EXPECT_NE(plan.find("idx_agent_sessions_user_bound_peer"), std::string::npos) << plan;
}

}  // namespace
}  // namespace orv::test
