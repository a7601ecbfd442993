// Conversations, snapshots, event recording and exchange, and file transfer: over a real
// database, through real servers and a fake node.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <tuple>
#include <iterator>
#include <set>
#include <fstream>

#include "fakes/lan_peer.h"
#include "modules/agent/model/session.h"
#include "modules/agent/model/session_removal.h"
#include "modules/agent/workspace/workspace.h"
#include "modules/lan/desk.h"
#include "modules/lan/profile.h"
#include "modules/lan/replication.h"
#include "modules/lan/store.h"
#include "platform/crypto/crypto.h"
#include "support/many_messages.h"
#include "support/swap_loop.h"

namespace orv::lan {
namespace {

namespace fs = std::filesystem;
using agent::model::Message;

TEST(LanPlain, PrivateIdsPreviewsNamesAndSenderBlocks) {
  const std::string a(64, 'a'), b(64, 'b');
  // The id does not depend on the order of the two nodes, so both sides arrive at the same
  // conversation without agreeing on an id first.
  EXPECT_EQ(PrivateConversationID(a, b), PrivateConversationID(b, a));
  EXPECT_EQ(PrivateConversationID(a, b).size(), 32u);
  EXPECT_EQ(PrivateConversationID(a, b).find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string chinese;
  // The text is longer than the limit and made of three-byte characters, so the expected cut after
  // 160 characters also shows that characters are counted and not bytes.
  for (int i = 0; i < 200; ++i) chinese += "字";
  std::string first160;
  for (int i = 0; i < 160; ++i) first160 += "字";
  // Runs of white space shrink to one blank. A file wins over a picture before it, and a blank
  // file name leaves the bare label. The sender block supplies the name and adds nothing to the
  // text. Content that is not JSON is shown as it is, trimmed.
  struct Preview {
    std::string content, want, sender;
  } previews[] = {
      {R"([{"type":"text","text":"hello\n\n  big   world "}])", "hello big world", ""},
      {R"([{"type":"image"},{"type":"file","name":" a.pdf "}])", "[文件] a.pdf", ""},
      {R"([{"type":"file","name":"  "}])", "[文件]", ""},
      {R"([{"type":"image"}])", "[图片]", ""},
      {R"([{"type":"sender_meta","name":"Ann","avatar_url":"/a.png"},{"type":"text","text":")" + chinese + R"("}])",
       first160 + "...", "Ann"},
      {"  not json at all  ", "not json at all", ""},
  };
  for (const auto& p : previews) {
    // The time passed in is zero, yet the result must carry a real one, so a missing time is
    // filled in.
    auto m = IncomingMessageFromWire("private", "s", "m", "user", p.content, Time());
    EXPECT_EQ(m.content, p.want) << p.content;
    EXPECT_EQ(m.sender_name, p.sender) << p.content;
    EXPECT_FALSE(m.timestamp.IsZero());
  }

  // The file name decides, and the path is used when the name is empty. Directory parts go,
  // whether written with slashes or backslashes; control characters and NUL bytes are removed; and
  // where nothing usable is left, as with "..", the file is called "file". The explicit lengths
  // keep the NUL bytes inside the test strings.
  struct Name {
    std::string message_id, name, path, want;
  } names[] = {
      {"m1", "report.pdf", "x/report.pdf", "uploaded/lan/m1/report.pdf"},
      {"m1", "a/b/c.txt", "", "uploaded/lan/m1/c.txt"},
      {"m1", "", "docs/x.png", "uploaded/lan/m1/x.png"},
      {"m1", "../../escape.txt", "notes/report.txt", "uploaded/lan/m1/escape.txt"},
      {"m1", "..\\..\\win.txt", "", "uploaded/lan/m1/win.txt"},
      {"m1", "..", "..", "uploaded/lan/m1/file"},
      {"m1", "bad\x01name\x7f.txt", "", "uploaded/lan/m1/badname.txt"},
      {"m1", std::string("..\0/../x.txt", 12), "", "uploaded/lan/m1/x.txt"},
      {"m1", std::string("..\0x", 4), "", "uploaded/lan/m1/..x"},
  };
  for (const auto& n : names)
    EXPECT_EQ(ReceivedFilePath(n.message_id, {n.path, n.name, 1, ""}), n.want) << n.name;
  // A name of 300 bytes is cut to 200, counted without the folder in front of it.
  EXPECT_EQ(ReceivedFilePath("m", {"", std::string(300, 'x'), 1, ""}).size(), std::string("uploaded/lan/m/").size() + 200);

  const std::string node(64, 'c');
  auto blocks = [](const std::string& text) { return json::Parse(text).value(); };
  // Content without a sender block gets one in front that names the sending node as a person. Here
  // the expected block has no display name, because none was sent.
  auto added = blocks(NormalizeRemoteUserIdentity(R"([{"type":"text","text":"hi"}])", node));
  EXPECT_EQ(added[0], (Json{{"node_id", node}, {"participant_id", "node:" + node}, {"participant_type", "human"},
                            {"type", "sender_meta"}}));
  // The block claims another node and an AI. Both claims are overwritten with the values that
  // follow from the connection, while the display name, which is free to choose, is kept.
  auto forced = blocks(NormalizeRemoteUserIdentity(
      R"([{"type":"sender_meta","name":"Ann","node_id":"someone-else","participant_type":"ai"}])", node));
  EXPECT_EQ(json::GetString(forced[0], "node_id"), node);
  EXPECT_EQ(json::GetString(forced[0], "participant_type"), "human");
  EXPECT_EQ(json::GetString(forced[0], "name"), "Ann");
  // Content that cannot be parsed is handed back unchanged.
  EXPECT_EQ(NormalizeRemoteUserIdentity("not json", node), "not json");
  // This variant corrects the node alone. The participant stays an AI, since it is meant for
  // messages where an AI may speak.
  auto pinned = blocks(PinSenderNode(R"([{"type":"sender_meta","name":"Bot","node_id":"x","participant_type":"ai"}])", node));
  EXPECT_EQ(json::GetString(pinned[0], "node_id"), node);
  EXPECT_EQ(json::GetString(pinned[0], "participant_type"), "ai");

  // The check goes by the text of the error, so the words may stand after a prefix. A null error
  // is not busy.
  Error busy{.message = "step: database is locked"};
  Error other{.message = "UNIQUE constraint failed"};
  EXPECT_TRUE(IsSQLiteBusy(&busy));
  EXPECT_FALSE(IsSQLiteBusy(&other));
  EXPECT_FALSE(IsSQLiteBusy(nullptr));
}

// A group whose other person is a peer node, with this node's person in it.
Snapshot Group(Manager& m, const std::string& peer, int64_t version, std::string name = "G") {
  // The order of the members matters to callers: this node's person is first and the peer's
  // second. Tests index into the list or erase its first entry on that ground. The peer is the
  // home node, and its person carries a picture address on that node.
  return {"g1", "group", std::move(name), "", peer, version,
          {{"node:" + m.NodeID(), "human", m.NodeID(), "", "me", "", "", true},
           {"node:" + peer, "human", peer, "", "Peer", "/static/uploads/p.png", "", false}}};
}

TEST(LanConversation, VersionRulesRepairsAndDismissal) {
  Desk desk;
  desk.SignIn();
  Manager& m = desk.M();
  const std::string peer(64, 'd');
  const int64_t owner = desk.admin_id;
  // Both helpers query again on every call, so they show the state after the latest change and
  // never a stale copy.
  auto header = [&] { return FindConversation(desk.DB(), owner, "g1").value().value(); };
  auto members = [&] { return ActiveMembers(desk.DB(), owner, "g1").value(); };

  // Starts at version 2 so that the table below can send an older version too.
  auto first = m.UpsertConversation(owner, Group(m, peer, 2));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->session->session_type, "group");
  auto config = json::Parse(first->session->config_json).value();
  EXPECT_EQ(config["lan_enabled"], true);
  EXPECT_EQ(config["lan_local_node_id"], m.NodeID());
  EXPECT_EQ(config["lan_human_participants"].size(), 2u);
  // A peer's turn asks before risky tools unless the owner chose otherwise here.
  EXPECT_FALSE(config.contains("permission_mode"));
  // A member of another node holds the home node's address until a copy is cached.
  EXPECT_EQ(members()[1].remote_avatar_url, "/static/uploads/p.png");
  EXPECT_EQ(members()[1].avatar_url, "");

  struct Case {
    std::string name;
    Snapshot snapshot;
    bool changed;
    int64_t version;
    std::string header_name;
    size_t members;
  };
  // In spite of its name this snapshot ends up with three members, since one is taken out and two
  // are put in. It keeps the version and the header, so the only difference is in who takes part.
  Snapshot fewer = Group(m, peer, 2);
  fewer.members.pop_back();
  fewer.members.push_back({"node:" + peer, "human", peer, "", "Peer", "", "", false});
  fewer.members.push_back({"ai:" + peer + ":r", "ai", peer, "r", "Bot", "", "zede", false});
  Snapshot renamed = fewer;
  renamed.name = "H";
  // The cases build on one another. Version 1 is older than the stored 2 and is ignored. Equal
  // version and header are ignored too, even with other members. The new name at version 2 is
  // applied, and its three members come with it. Version 5 then replaces everything and goes back
  // to two members.
  Case cases[] = {
      {"older", Group(m, peer, 1, "old"), false, 2, "G", 2},
      {"same version, same header, other members", fewer, false, 2, "G", 2},
      {"same version, other name", renamed, true, 2, "H", 3},
      {"newer", Group(m, peer, 5, "N"), true, 5, "N", 2},
  };
  for (const auto& c : cases) {
    auto applied = m.UpsertConversation(owner, c.snapshot);
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().message;
    EXPECT_EQ(applied->changed, c.changed) << c.name;
    EXPECT_EQ(header().version, c.version) << c.name;
    EXPECT_EQ(header().name, c.header_name) << c.name;
    EXPECT_EQ(members().size(), c.members) << c.name;
    // The linked session has to carry the header's name after each step, also after the ignored
    // ones.
    EXPECT_EQ(applied->session->name, c.header_name) << c.name;
  }

  // A private snapshot is named after the other person, whatever the sender called it.
  Snapshot private_one{PrivateConversationID(m.NodeID(), peer), "private", "admin", "", peer, 1,
                       {{"node:" + peer, "human", peer, "", "Bea", "", "", false},
                        {"node:" + m.NodeID(), "human", m.NodeID(), "", "admin", "", "", false}}};
  // The snapshot calls itself by the name of this node's person. The stored copy is named after
  // the other member, and its session is an ordinary chat and not a group.
  auto private_applied = m.UpsertConversation(owner, private_one);
  ASSERT_TRUE(private_applied);
  EXPECT_EQ(private_applied->session->name, "Bea");
  EXPECT_EQ(private_applied->session->session_type, "chat");
  EXPECT_EQ(json::Parse(private_applied->session->config_json).value()["chat_with"]["user_name"], "Bea");

  // Dismissal deletes the copy's rows and session and keeps a tombstone; twice is the same.
  auto dismissed = m.DismissConversation(owner, "g1");
  ASSERT_TRUE(dismissed);
  EXPECT_EQ(*dismissed, "g1");
  EXPECT_TRUE(header().is_dismissed);
  EXPECT_TRUE(members().empty());
  EXPECT_FALSE(FindSession(desk.DB(), "g1", owner).value());
  EXPECT_EQ(m.DismissConversation(owner, "g1").value(), "g1");
  // Version 9 is higher than anything stored, so the version rule would let it through. The
  // refusal can only come from the tombstone.
  auto again = m.UpsertConversation(owner, Group(m, peer, 9));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "LAN conversation was dismissed locally");
  // An id that never had a copy is an error, in contrast to the repeated dismissal above.
  EXPECT_EQ(m.DismissConversation(owner, "nothing").error().message, "局域网会话不存在");
}

// Many recorded events of a conversation, written in one statement; a few kilobytes each, so that
// removing them takes several of the writer's bounded steps.
void AddEvents(Desk& desk, const std::string& conversation_id, int n) {
  // A recursive query counts from 1 to n and inserts a row for each number. Hex doubles the 1500
  // random bytes to 3000 characters of payload. The event ids start with the conversation's id, so
  // calls for different conversations do not collide, and the parameters follow the order of the
  // question marks: count, id prefix, owner, conversation.
  ASSERT_TRUE(desk.DB().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
      "INSERT INTO lan_events (event_id, owner_user_id, conversation_id, sender_node_id, sender_sequence, logical_time, "
      "kind, payload_json, created_at) SELECT ? || '-' || i, ?, ?, 'node', i, i, 'message', "
      "'{\"text\":\"' || hex(randomblob(1500)) || '\"}', datetime('now') FROM k",
      {db::V(n), db::V(conversation_id), db::V(desk.admin_id), db::V(conversation_id)}));
}

// A failed query gives -1, so it cannot pass for the zero that the tests expect after a removal.
int64_t EventsOf(Desk& desk, const std::string& conversation_id) {
  auto n = db::Query(desk.DB(), model::EventModel()).Where("conversation_id = ?", {db::V(conversation_id)}).Count();
  return n ? *n : -1;
}

int64_t MessagesOf(Desk& desk, const std::string& session_id) {
  auto n = db::Query(desk.DB(), agent::model::MessageModel()).Where("session_id = ?", {db::V(session_id)}).Count();
  return n ? *n : -1;
}

// Dismissing a long conversation takes its session away as a session delete does, and its events
// after it: other writes go between the steps of both, and every message and event goes.
TEST(LanConversation, ADismissalRemovesTheMessagesAndEventsInSteps) {
  // Large enough that neither the messages nor the events go in one step, which the checks on the
  // recorded counts rely on.
  constexpr int kMessages = 6000;
  Desk desk;
  desk.SignIn();
  Manager& m = desk.M();
  ASSERT_TRUE(m.UpsertConversation(desk.admin_id, Group(m, std::string(64, 'd'), 2)));
  test::AddManyMessages(desk.DB(), "g1", kMessages);
  AddEvents(desk, "g1", kMessages);
  // Each row holds what one write saw: whether the session still existed and how many messages and
  // events were left.
  ASSERT_TRUE(desk.DB().Exec("CREATE TABLE seen (session integer, messages integer, events integer)"));
  // Tells the writer to stop. It is atomic because the two threads share it without a lock.
  std::atomic<bool> dismissing{true};
  auto writer = std::async(std::launch::async, [&] {
    // The bound ends the loop even when the flag is never cleared. That happens when the assertion
    // on the dismissal returns early, and the future of std::async then waits for this thread.
    for (int written = 0; dismissing && written < 100000; ++written) {
      // What a write sees as it commits, in one statement.
      if (!desk.DB().Exec("INSERT INTO seen (session, messages, events) SELECT "
                          "(SELECT count(*) FROM agent_sessions WHERE session_id = 'g1'), "
                          "(SELECT count(*) FROM agent_messages WHERE session_id = 'g1'), "
                          "(SELECT count(*) FROM lan_events WHERE conversation_id = 'g1')"))
        return false;
    }
    return true;
  });
  // Gives the writer time to start, so that its inserts are already under way when the dismissal
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(m.DismissConversation(desk.admin_id, "g1"));
  dismissing = false;
  // False would mean that one of the inserts failed while the removal was going on.
  EXPECT_TRUE(writer.get());
  for (const char* rows : {"messages", "events"}) {
    // Looks for writes that landed between two steps. A row with no session and 4000 messages
    // counts. One with 6000 was taken before the first step of that removal and one with 0 after
    // the last, so neither shows a gap.
    auto between = desk.DB().Query(
        fmt::format("SELECT count(*) AS n FROM seen WHERE session = 0 AND {0} > 0 AND {0} < ?", rows), {db::V(kMessages)});
    ASSERT_TRUE(between);
    EXPECT_GT(between->front().Int("n"), 0) << "no write went between two steps removing the " << rows;
  }
  EXPECT_EQ(MessagesOf(desk, "g1"), 0);
  EXPECT_EQ(EventsOf(desk, "g1"), 0);
}

// A copy made again (a private conversation's id is the same each time) after a removal cut
// short (the server stopped after its first step) shows none of the old messages or events; and
// the next start removes the events a dismissal left, of dismissed copies only.
TEST(LanConversation, ACopyMadeAgainShowsNothingARemovalLeftBehind) {
  Desk desk;
  desk.SignIn();
  Manager& m = desk.M();
  const std::string peer(64, 'd');
  // The id follows from the two nodes alone, so the second snapshot below meets whatever the first
  // copy left under it.
  const std::string id = PrivateConversationID(m.NodeID(), peer);
  const Snapshot private_one{id, "private", "admin", "", peer, 1,
                             {{"node:" + peer, "human", peer, "", "Bea", "", "", false},
                              {"node:" + m.NodeID(), "human", m.NodeID(), "", "admin", "", "", false}}};
  auto first = m.UpsertConversation(desk.admin_id, private_one);
  ASSERT_TRUE(first) << first.error().message;
  test::AddManyMessages(desk.DB(), id, 300);
  AddEvents(desk, id, 300);
  // Rebuilds the state after an interrupted removal: the copy is marked as dismissed and its
  // session taken away in one transaction, and none of the later steps is run.
  ASSERT_TRUE(desk.DB().ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    if (auto marked = tx.Exec("UPDATE lan_conversations SET is_dismissed = 1 WHERE conversation_id = ?", {db::V(id)});
        !marked)
      return Fail(marked.error());
    return agent::model::TakeSessionAway(tx, first->session->id, id);
  }));
  // The messages must still be there at this point. If they were gone already, the checks after
  // the new copy would prove nothing.
  ASSERT_EQ(MessagesOf(desk, id), 300) << "the steps after the first one ran";
  // A dismissed copy refuses every snapshot, so its row has to go before the conversation can be
  // made again.
  ASSERT_TRUE(desk.DB().Exec("DELETE FROM lan_conversations WHERE conversation_id = ?", {db::V(id)}));

  auto again = m.UpsertConversation(desk.admin_id, private_one);
  ASSERT_TRUE(again) << again.error().message;
  // The new copy gets a session row of its own and does not take over the old one.
  EXPECT_NE(again->session->id, first->session->id);
  EXPECT_EQ(MessagesOf(desk, id), 0);
  EXPECT_EQ(EventsOf(desk, id), 0);

  ASSERT_TRUE(m.UpsertConversation(desk.admin_id, Group(m, peer, 2)));
  // Both conversations get the same number of events, and then only the private one is marked as
  // dismissed. The group is the control that the cleanup has to leave alone.
  AddEvents(desk, id, 20);
  AddEvents(desk, "g1", 20);
  ASSERT_TRUE(desk.DB().Exec("UPDATE lan_conversations SET is_dismissed = 1 WHERE conversation_id = ?", {db::V(id)}));
  m.RemoveEventsOfDismissedCopies();
  EXPECT_EQ(EventsOf(desk, id), 0);
  EXPECT_EQ(EventsOf(desk, "g1"), 20) << "a live copy's events went";
}

// A message of the conversation's linked session, stored as any module stores one.
Message StoreMessage(Desk& desk, const std::string& session, const std::string& id, bool skip = false) {
  Message msg;
  msg.message_id = id;
  msg.session_id = session;
  msg.role = "user";
  msg.status = "completed";
  msg.content_json = R"([{"type":"text","text":"hi"}])";
  db::WriteOptions o;
  // With this setting the recording hook passes the message by. Tests use it to call the recorder
  // themselves or to leave the message for the backfill.
  if (skip) o.settings = {std::string(kSkipReplication)};
  EXPECT_TRUE(db::Insert(desk.DB(), agent::model::MessageModel(), msg, o));
  return msg;
}

std::optional<model::Event> EventOf(Desk& desk, const std::string& id) {
  // A failed query and a missing row both come out as no event, so a waiting caller simply tries
  // again.
  auto e = db::Query(desk.DB(), model::EventModel()).Where("event_id = ?", {db::V(id)}).Take();
  return e && *e ? std::optional<model::Event>(**e) : std::nullopt;
}

TEST(LanRecording, TheHookTheSkipSettingSequencesAndBackfill) {
  Desk desk;
  desk.SignIn();
  Manager& m = desk.M();
  const std::string peer(64, 'e');
  ASSERT_TRUE(m.UpsertConversation(desk.admin_id, Group(m, peer, 1)));

  StoreMessage(desk, "g1", "m-hooked");
  // The event is written some time after the insert returns, so the test waits for it and does not
  // look just once.
  ASSERT_TRUE(Eventually([&] { return EventOf(desk, "m-hooked").has_value(); }));
  auto first = *EventOf(desk, "m-hooked");
  EXPECT_EQ(first.kind, "message");
  EXPECT_EQ(first.sender_sequence, 1);
  EXPECT_EQ(first.sender_node_id, m.NodeID());
  EXPECT_FALSE(first.signature.empty());

  StoreMessage(desk, "g1", "m-skipped", true);
  StoreMessage(desk, "elsewhere", "m-unlinked");
  // Stored last as a marker. Once its event exists, the hook has had its chance with the two
  // messages before it, which gives their missing events a meaning.
  StoreMessage(desk, "g1", "m-marker");
  ASSERT_TRUE(Eventually([&] { return EventOf(desk, "m-marker").has_value(); }));
  EXPECT_FALSE(EventOf(desk, "m-skipped"));
  EXPECT_FALSE(EventOf(desk, "m-unlinked"));

  // One above the larger of the stored counter and the highest number used.
  auto set_counter = [&](int64_t value) {
    // Expects exactly one changed row. A counter that was missing or present twice would make the
    // cases below worthless.
    ASSERT_EQ(desk.DB().Exec("UPDATE lan_sequences SET value = ? WHERE conversation_id = 'g1'", {db::V(value)}).value(), 1);
  };
  auto set_top = [&](int64_t value) {
    ASSERT_TRUE(desk.DB().Exec("UPDATE lan_events SET sender_sequence = ? WHERE event_id = 'm-marker'", {db::V(value)}));
  };
  // With the counter at 7 and the highest used number at 5 the next is 8. With the counter at 7
  // and the highest at 9 it is 10, although the first case has already used 8.
  struct Case {
    int64_t counter, top, want;
  } cases[] = {{7, 5, 8}, {7, 9, 10}};
  int n = 0;
  for (const auto& c : cases) {
    set_top(c.top);
    set_counter(c.counter);
    // Skips the hook so that the call below is the one that records the message and takes the
    // number.
    auto msg = StoreMessage(desk, "g1", "m-seq" + std::to_string(++n), true);
    auto conv = FindConversation(desk.DB(), desk.admin_id, "g1").value().value();
    ASSERT_TRUE(m.RecordLocalMessageWithFiles({}, conv, msg));
    EXPECT_EQ(EventOf(desk, msg.message_id)->sender_sequence, c.want);
    auto counter = db::Query(desk.DB(), model::SequenceModel()).Where("conversation_id = 'g1'").First();
    // The counter has to catch up with the number just given out, even when the events were ahead
    // of it.
    EXPECT_EQ(counter->value, c.want);
    // Recording again what is already recorded does nothing.
    ASSERT_TRUE(m.RecordLocalMessageWithFiles({}, conv, msg));
    EXPECT_EQ(EventOf(desk, msg.message_id)->sender_sequence, c.want);
  }

  // The backfill records what was stored without an event, once.
  ASSERT_TRUE(EventOf(desk, "m-seq1"));
  // Picks up the message the hook had skipped. The one whose session belongs to no conversation
  // still gets no event.
  m.BackfillMissingMessageEvents();
  EXPECT_TRUE(EventOf(desk, "m-skipped"));
  EXPECT_FALSE(EventOf(desk, "m-unlinked"));
  // The total before a second run. If it grew, the backfill would have recorded something twice.
  const auto count = db::Query(desk.DB(), model::EventModel()).Count().value();
  m.BackfillMissingMessageEvents();
  EXPECT_EQ(db::Query(desk.DB(), model::EventModel()).Count().value(), count);
}

// A write lock held by another connection is waited out by a few retries, and given up on
// when it is held through all of them. The server waits 50 ms per try here instead of 5 s.
TEST(LanRecording, AHeldWriteLockIsRetriedThenGivenUp) {
  test::TempDir data;
  // A database in a file, because the lock has to be held through a second connection to the same
  // data.
  const std::string file = data.Join("lan.db");
  Desk desk("", "db = " + file + "?_pragma=busy_timeout(50)\n");
  desk.SignIn();
  Manager& m = desk.M();
  ASSERT_TRUE(m.UpsertConversation(desk.admin_id, Group(m, std::string(64, 'e'), 1)));
  // The recorder takes the conversation's row as an argument, so it is read once here and passed
  // to every call below.
  auto conv = FindConversation(desk.DB(), desk.admin_id, "g1").value().value();
  auto other = db::Database::Open(file);
  ASSERT_TRUE(other);

  // Holds the write lock from another connection until released.
  struct Holder {
    // One promise reports that the lock is taken, and the other asks for its release. Both can be
    // set once, so a Holder serves for a single round.
    std::promise<void> held, release;
    std::thread thread;
    explicit Holder(db::Database& db) {
      thread = std::thread([this, &db] {
        auto future = release.get_future();
        (void)db.ImmediateTransaction([&](db::Tx&) -> Result<> {
          // Reached inside an immediate transaction, where SQLite has already granted the write
          // lock. The transaction then stays open until the release is asked for.
          held.set_value();
          future.wait();
          return Ok();
        });
      });
      // The constructor returns only when the lock is really held, so the code after it can count
      // on that.
      held.get_future().wait();
    }
    // Has to be called before the object goes out of scope, since destroying a std::thread that is
    // still joinable ends the program.
    void Release() {
      release.set_value();
      thread.join();
    }
  };

  const Message late = StoreMessage(desk, "g1", "m-late", true);
  {
    Holder holder(**other);
    // Released while the recording still retries: it goes through.
    std::thread recording([&] { EXPECT_TRUE(m.RecordLocalMessageWithFiles({}, conv, late)); });
    // Much longer than one try of 50 ms, so the recording meets the lock at least once before it
    // is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    holder.Release();
    recording.join();
  }
  ASSERT_TRUE(EventOf(desk, "m-late"));
  // The tries that met the lock used up no number, and the first event still gets 1.
  EXPECT_EQ(EventOf(desk, "m-late")->sender_sequence, 1);

  const Message blocked = StoreMessage(desk, "g1", "m-blocked", true);
  {
    Holder holder(**other);
    // The lock is held for the whole call, which runs on this thread, so the retries run out and
    // the busy error comes back to the caller.
    auto refused = m.RecordLocalMessageWithFiles({}, conv, blocked);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsSQLiteBusy(&refused.error())) << refused.error().message;
    holder.Release();
  }
  EXPECT_FALSE(EventOf(desk, "m-blocked"));
  // The same call goes through once the lock is gone. It gets 2, so the refused recording left
  // neither an event nor a gap.
  ASSERT_TRUE(m.RecordLocalMessageWithFiles({}, conv, blocked));
  EXPECT_EQ(EventOf(desk, "m-blocked")->sender_sequence, 2);
}

// A desk that trusts a fake node on the network, in a group with it.
struct WithFake {
  WithFake() {
    // The pairing comes first, then the shared group at version 1. Tests that send a changed group
    // therefore start from version 2.
    desk.TrustNearby(peer.node_id(), peer.URL(""));
    auto applied = desk.M().UpsertConversation(desk.admin_id, Group(desk.M(), peer.node_id(), 1));
    EXPECT_TRUE(applied);
  }
  Result<httpclient::Response> Post(const std::string& path, const Json& body) {
    // Sends the request as the fake node, under its own identity, to the peer address of the desk.
    return peer.Call("POST", desk.PeerURL(path), desk.M().NodeID(), json::Dump(body));
  }
  Json Event(const std::string& id, int64_t sequence, const std::string& sender, Json payload) {
    // The logical time is derived from the sequence, so a higher number also sorts later. The
    // sender is a parameter because some tests have to lie about it.
    return Json{{"event_id", id}, {"conversation_id", "g1"}, {"sender_node_id", sender}, {"sender_sequence", sequence},
                {"logical_time", 1000 + sequence}, {"kind", "message"}, {"payload", payload},
                {"created_at", "2026-01-02T03:04:05Z"}};
  }
  static Json Payload(const std::string& id, const std::string& content, Json files = nullptr) {
    Json p = {{"message_id", id}, {"role", "user"}, {"content_json", content}, {"status", "completed"},
              {"created_at", "2026-01-02T03:04:05Z"}, {"updated_at", "2026-01-02T03:04:05Z"}};
    // The key is left out unless a manifest is given, so that a plain message looks as it would
    // without files.
    if (!files.is_null()) p["files"] = files;
    return p;
  }
  std::optional<Message> StoredMessage(const std::string& id) {
    // A missing message and a failed query look the same here, which suits both waiting for a
    // message and checking that none was stored.
    auto found = db::Query(desk.DB(), agent::model::MessageModel()).Where("message_id = ?", {db::V(id)}).Take();
    return found && *found ? std::optional<Message>(**found) : std::nullopt;
  }

  Desk desk;
  test::FakeLanPeer peer;
};

TEST(LanPeerExchange, SnapshotsPushesAndPulls) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string self = m.NodeID(), fake = f.peer.node_id();

  // Only a member may send a snapshot.
  auto refused = f.Post("/v1/conversations/snapshot", SnapshotJson(Group(m, std::string(64, '9'), 3)));
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::GetString(json::Parse(refused->body).value(), "detail"), "会话成员与连接身份不匹配");
  EXPECT_EQ(f.Post("/v1/conversations/snapshot", Json{{"conversation_id", ""}})->status, 400);
  auto taken = f.Post("/v1/conversations/snapshot", SnapshotJson(Group(m, fake, 2, "Renamed")));
  EXPECT_EQ(taken->body, "{\"success\":true}\n");
  EXPECT_EQ(FindSession(f.desk.DB(), "g1", f.desk.admin_id).value()->name, "Renamed");
  // A peer cannot seat an AI member of this node that the owner did not choose here.
  Snapshot seated = Group(m, fake, 3);
  // The added AI claims to run on this node, with a role the owner never put into the group. The
  // snapshot as a whole is accepted, and that one member must not show up.
  seated.members.push_back({"ai:" + self + ":r", "ai", self, "r", "Planted", "", "zede", false});
  ASSERT_EQ(f.Post("/v1/conversations/snapshot", SnapshotJson(seated))->status, 200);
  const auto seated_rows = ActiveMembers(f.desk.DB(), f.desk.admin_id, "g1").value();
  for (const auto& row : seated_rows) EXPECT_NE(row.name, "Planted");

  // Pushes: the sender must be the caller; the first good event is kept when a later one fails.
  const std::string text = R"([{"type":"text","text":"from the fake"}])";
  Json good = f.Event("p1", 1, fake, WithFake::Payload("p1", text));
  Json foreign = f.Event("p2", 2, std::string(64, '9'), WithFake::Payload("p2", text));
  // The events are handled in order. The second one names a sender other than the caller and turns
  // the whole answer into 403, but the first has been stored by then and stays.
  auto mixed = f.Post("/v1/events/push", Json{{"events", {good, foreign}}});
  EXPECT_EQ(mixed->status, 403);
  EXPECT_EQ(mixed->body, "event sender mismatch");
  auto stored = f.StoredMessage("p1");
  ASSERT_TRUE(stored);
  auto blocks = json::Parse(stored->content_json).value();
  // The payload held a text block and nothing else. The sender block in front was added on
  // receipt, with the node taken from the connection.
  EXPECT_EQ(json::GetString(blocks[0], "node_id"), fake);
  EXPECT_EQ(json::GetString(blocks[0], "participant_id"), "node:" + fake);
  auto session = FindSession(f.desk.DB(), "g1", f.desk.admin_id).value().value();
  EXPECT_EQ(session.unread_count, 1);
  EXPECT_EQ(session.message_count, 1);
  // The session's activity follows the time in the event and not the moment it arrived.
  EXPECT_EQ(session.last_activity, Time::Parse("2026-01-02T03:04:05Z").value());
  // The same event again adds nothing and is answered 200.
  EXPECT_EQ(f.Post("/v1/events/push", Json{{"events", {good}}})->status, 200);
  // The repeated event must not count as a second message.
  EXPECT_EQ(FindSession(f.desk.DB(), "g1", f.desk.admin_id).value()->message_count, 1);
  EXPECT_EQ(f.Post("/v1/events/push", Json{{"events", "x"}})->body, "invalid events");

  // Pulls: cursors, null for a node that shares nothing.
  auto pull = [&](const Json& cursors) {
    auto r = f.Post("/v1/events/sync", Json{{"cursors", cursors}});
    return json::Parse(r->body).value()["events"];
  };
  EXPECT_EQ(pull(Json::object()).size(), 1u);
  // A cursor is keyed by conversation and sender and holds the last sequence the caller has. The
  // single event of the fake has number 1, so nothing is left, and the answer is an empty array
  // and not null.
  EXPECT_EQ(pull(Json{{"g1:" + fake, 1}}), Json::array());

  // Relayed events: kept only when the origin signed them with the certificate of its id.
  test::FakeLanPeer origin;
  const std::string third = origin.node_id();
  Snapshot three = Group(m, fake, 4);
  // The third node must be a person of the group, so that its relayed events are judged by their
  // signatures and not turned away for membership.
  three.members.push_back({"node:" + third, "human", third, "", "Third", "", "", false});
  ASSERT_TRUE(m.UpsertConversation(f.desk.admin_id, three));
  // Four relayed events that differ in one point each: no signature, a signature by the relaying
  // node, content changed after signing, and a correct one. The numbers run on, so the refused
  // ones leave gaps that must not hold up the last.
  Json unsigned_relay = f.Event("r1", 1, third, WithFake::Payload("r1", text));
  Json wrong_certificate = f.peer.SignedEvent(f.Event("r2", 2, third, WithFake::Payload("r2", text)));
  Json tampered = origin.SignedEvent(f.Event("r3", 3, third, WithFake::Payload("r3", text)));
  tampered["payload"]["content_json"] = R"([{"type":"text","text":"changed on the way"}])";
  Json signed_relay = origin.SignedEvent(f.Event("r4", 4, third, WithFake::Payload("r4", text)));
  // Sets what the fake answers when this node next pulls from it. The pull itself happens in the
  // call below.
  f.peer.SetSyncEvents(Json::array({unsigned_relay, wrong_certificate, tampered, signed_relay}));
  m.SyncWithNode(fake);
  EXPECT_FALSE(f.StoredMessage("r1"));
  EXPECT_FALSE(f.StoredMessage("r2"));
  EXPECT_FALSE(f.StoredMessage("r3"));
  ASSERT_TRUE(f.StoredMessage("r4"));
  // Snapshots went first, and the relayed event keeps its origin's signature for the next pull.
  EXPECT_FALSE(f.peer.Posts("/v1/conversations/snapshot").empty());
  // The cursor leaves out the fake's own first event, so the relayed one is the only event to come
  // back.
  Json relayed = pull(Json{{"g1:" + fake, 1}});
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(json::GetString(relayed[0], "signature"), json::GetString(signed_relay, "signature"));

  // A snapshot without this node removes the copy.
  Snapshot without_me = Group(m, fake, 9);
  // Takes out this node's person, which the helper puts first in the list.
  without_me.members.erase(without_me.members.begin());
  auto removed = f.Post("/v1/conversations/snapshot", SnapshotJson(without_me));
  EXPECT_EQ(json::Parse(removed->body).value(), (Json{{"removed", true}, {"success", true}}));
  EXPECT_TRUE(FindConversation(f.desk.DB(), f.desk.admin_id, "g1").value()->is_dismissed);
  // The version is higher again, but the copy was dismissed. The sender gets a success marked as
  // ignored, so it has no error to react to.
  auto ignored = f.Post("/v1/conversations/snapshot", SnapshotJson(Group(m, fake, 10)));
  EXPECT_EQ(json::Parse(ignored->body).value(), (Json{{"ignored", true}, {"success", true}}));
}

// A pull answers at most 2000 events, the earliest the asking node lacks, however many the
// conversation holds before them.
TEST(LanPeerExchange, PullsComeInBatchesOf2000) {
  WithFake f;
  const std::string self = f.desk.M().NodeID(), fake = f.peer.node_id();
  // Enough for two full batches and a rest, and with rows beyond the first 5000, which one of the
  // cases below starts behind.
  constexpr int64_t kEvents = 5100;
  // One transaction for all rows keeps the setup quick. The first failed insert returns its error
  // and undoes the whole set.
  ASSERT_TRUE(f.desk.DB().Transaction([&](db::Tx& tx) -> Result<> {
    for (int64_t n = 1; n <= kEvents; ++n) {
      model::Event e;
      e.event_id = "bulk-" + std::to_string(n);
      e.owner_user_id = f.desk.admin_id;
      e.conversation_id = "g1";
      e.sender_node_id = self;
      e.sender_sequence = n;
      e.logical_time = 1000 + n;
      e.kind = "message";
      e.payload_json = "{}";
      e.created_at = Time::Now();
      if (auto put = db::Insert(tx, model::EventModel(), e); !put) return Fail(put.error());
    }
    return Ok();
  }));
  // The first and last sequence of each answer.
  auto pull = [&](int64_t cursor) {
    Json cursors = Json::object();
    // Zero stands for a node that holds nothing yet, and it sends no cursor at all.
    if (cursor > 0) cursors["g1:" + self] = cursor;
    auto r = f.Post("/v1/events/sync", Json{{"cursors", cursors}});
    EXPECT_EQ(r->status, 200);
    const Json events = json::Parse(r->body).value()["events"];
    // The first and last element of an empty array must not be read, so an empty answer becomes
    // three zeros.
    if (events.empty()) return std::tuple<size_t, int64_t, int64_t>{0, 0, 0};
    return std::tuple<size_t, int64_t, int64_t>{events.size(), events.front()["sender_sequence"].get<int64_t>(),
                                                events.back()["sender_sequence"].get<int64_t>()};
  };
  // Each answer is given as size, first and last sequence. From cursor 4500 there remain 5100 -
  // 4500 = 600 events, 4501 to 5100. From 2000 a full batch ends at 4000, and the caller would ask
  // again from there.
  struct Case {
    int64_t cursor;
    std::tuple<size_t, int64_t, int64_t> want;
  } cases[] = {
      {0, {2000, 1, 2000}},
      {2000, {2000, 2001, 4000}},
      {4500, {600, 4501, 5100}},
      {5000, {100, 5001, 5100}},  // past the 5000 earliest rows
      {5100, {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(pull(c.cursor), c.want) << c.cursor;
  // A cursor of another sender or conversation holds nothing back.
  auto other = f.Post("/v1/events/sync", Json{{"cursors", {{"g1:" + fake, 9000}, {"g9:" + self, 9000}}}});
  EXPECT_EQ(json::Parse(other->body).value()["events"].size(), 2000u);
}

TEST(LanGroups, CreateChangeMembersFollowRolesAndRemove) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string self = m.NodeID(), fake = f.peer.node_id();
  agent::model::Role role;
  role.role_id = "r1";
  role.name = "Helper";
  role.runtime = "zede";
  role.created_by = f.desk.admin_id;
  // The role must exist before the group is made, because the route checks the role ids, as the
  // refusal of an unknown one below shows.
  ASSERT_TRUE(db::Insert(f.desk.DB(), agent::model::RoleModel(), role));

  EXPECT_EQ(Desk::Detail(f.desk.Call("POST", "/api/lan/conversations/group", Json{{"contact_node_ids", Json::array()}})),
            "局域网群聊至少需要一位联系人");
  EXPECT_EQ(Desk::Detail(f.desk.Call("POST", "/api/lan/conversations/group",
                                     Json{{"contact_node_ids", {fake}}, {"role_ids", {"nope"}}})),
            "AI 角色不存在或不可用: nope");
  // The blank name gives the default one. The contacts come down to the fake, as the blank, this
  // node itself and the repetition drop out, and the role counts once. With the owner that makes
  // the three members expected below.
  auto made = f.desk.Call("POST", "/api/lan/conversations/group",
                          Json{{"name", "  "}, {"contact_node_ids", {fake, " ", self, fake}}, {"role_ids", {"r1", "r1"}}});
  ASSERT_EQ(made.status, 200) << made.body;
  const Json session = Desk::Parse(made);
  const std::string id = json::GetString(session, "session_id");
  EXPECT_EQ(json::GetString(session, "name"), "局域网群聊");
  EXPECT_EQ(session["group_participants"].size(), 1u);
  auto members = [&] { return ActiveMembers(f.desk.DB(), f.desk.admin_id, id).value(); };
  EXPECT_EQ(members().size(), 3u);
  // The fake, on the network, got the snapshot.
  ASSERT_FALSE(f.peer.Posts("/v1/conversations/snapshot").empty());

  const std::string path = "/api/lan/conversations/" + id + "/members";
  // A body that does not decode, or a member of another type, gets each route's own words; a
  // caller who is not signed in learns 401 whatever the body.
  struct Refused {
    std::string method, path;
    Json body;
    std::string detail;
  };
  const std::string messages = "/api/lan/conversations/" + id + "/messages";
  // Sends each route a body it cannot decode or a field of the wrong type. The private route has
  // its own opening words and the others share theirs, and a wrong field is named after them.
  for (const auto& c : std::vector<Refused>{
           {"POST", "/api/lan/conversations/private", "no object", "请选择联系人"},
           {"POST", "/api/lan/conversations/private", {{"node_id", 5}}, "请选择联系人：字段 \"node_id\" 应为 string"},
           {"POST", "/api/lan/conversations/group", Json::array(), "请求参数格式错误"},
           {"POST", "/api/lan/conversations/group", {{"name", 1}}, "请求参数格式错误：字段 \"name\" 应为 string"},
           {"PUT", path, "no object", "请求参数格式错误"},
           {"POST", messages, {{"text", 1}}, "请求参数格式错误：字段 \"text\" 应为 string"}}) {
    auto r = f.desk.Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << json::Dump(c.body) << ": " << r.body;
    EXPECT_EQ(Desk::Detail(r), c.detail) << c.path << " " << json::Dump(c.body);
    // The same bad body without a sign-in gives 401, so the sign-in is checked before the body is
    // looked at.
    EXPECT_EQ(f.desk.Call(c.method, c.path, c.body, /*signed_in=*/false).status, 401) << c.path;
  }
  // None of the refused requests may have changed the group.
  EXPECT_EQ(members().size(), 3u);
  EXPECT_EQ(Desk::Detail(f.desk.Call("PUT", path, Json{{"role_ids", Json::array()}})), "群聊至少需要保留一个 AI 成员");
  // The contacts may all go as long as an AI member stays. The owner is never in the list, so two
  // members remain.
  auto only_me = f.desk.Call("PUT", path, Json{{"contact_node_ids", Json::array()}, {"role_ids", {"r1"}}});
  ASSERT_EQ(only_me.status, 200) << only_me.body;
  EXPECT_EQ(members().size(), 2u);
  // The person who was removed is told.
  EXPECT_TRUE(Eventually([&] { return f.peer.Posts("/v1/conversations/snapshot").size() >= 2; }));
  const int64_t version = FindConversation(f.desk.DB(), f.desk.admin_id, id).value()->version;

  // Renaming the role renames its member in every group of the owner.
  ASSERT_TRUE(db::UpdateWhere(f.desk.DB(), agent::model::RoleModel(), {{"name", db::V("Helper 2")}}, "role_id = ?",
                              {db::V("r1")}));
  // The role was changed in the database and not through a route, so the new name reaches the
  // member rows by way of a hook and some time later.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& row : members())
      if (row.name == "Helper 2") return true;
    return false;
  }));
  // One step up for the rename, so peers can tell that their copy is older.
  EXPECT_EQ(FindConversation(f.desk.DB(), f.desk.admin_id, id).value()->version, version + 1);

  EXPECT_EQ(f.desk.Call("DELETE", "/api/lan/conversations/" + id).status, 200);
  // Deleting the conversation again succeeds like the first time, whereas an id that never existed
  // is an error.
  EXPECT_EQ(f.desk.Call("DELETE", "/api/lan/conversations/" + id).status, 200);
  EXPECT_EQ(Desk::Detail(f.desk.Call("DELETE", "/api/lan/conversations/unknown")), "局域网会话不存在");
  // After the deletion the conversation no longer has a session, and sending into it is refused.
  EXPECT_EQ(Desk::Detail(f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages", Json{{"text", "x"}})),
            "会话不存在");
}

TEST(LanProfiles, PicturesOfPeersAndNamesIntoConversations) {
  WithFake f;
  Manager& m = f.desk.M();
  const int64_t owner = f.desk.admin_id;
  const std::string fake = f.peer.node_id();
  const std::string static_dir = f.desk.server.dir().path() + "/TobrinAI/static";
  const std::string picture = "\x89PNG picture";
  auto contact = [&] { return FindContact(f.desk.DB(), owner, fake).value().value(); };
  NearbyNode node{.node_id = fake, .display_name = "Peer", .endpoint = f.peer.URL(""), .cert_fingerprint = fake};
  ASSERT_TRUE(db::UpdateById(f.desk.DB(), model::ContactModel(), contact().id, {{"remote_avatar_url", db::V("/static/uploads/p.png")}}));

  // Refused answers leave the contact without a copy.
  struct Refused {
    std::string type, bytes;
  } refused[] = {{"IMAGE/PNG", picture}, {"text/html", picture}, {"image/png", ""},
                 {"image/png", std::string(kMaxAvatarBytes + 1, 'x')}};
  for (const auto& r : refused) {
    f.peer.SetAvatar(r.type, r.bytes);
    m.CacheRemoteAvatar(owner, node, "/static/uploads/p.png");
    EXPECT_EQ(contact().avatar_url, "") << r.type << " " << r.bytes.size();
  }
  // A parameter after the type is allowed and ignored. The file name is made of the node id and
  // the first 16 hex digits of the content's digest, so another picture gets another address.
  f.peer.SetAvatar("image/png; charset=binary", picture);
  m.CacheRemoteAvatar(owner, node, "/static/uploads/p.png");
  const std::string local = contact().avatar_url;
  EXPECT_EQ(local, "/static/lan/avatars/" + std::to_string(owner) + "/" + fake + "-" +
                       crypto::Sha256Hex(picture).substr(0, 16) + ".png");
  // The address starts with /static, which stands for the static folder on disk. The prefix is cut
  // off to find the file.
  std::ifstream in(static_dir + local.substr(std::string("/static").size()), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), picture);
  // The new picture reached the members of the peer's person.
  const auto people = ActiveMembers(f.desk.DB(), owner, "g1").value();
  for (const auto& row : people) {
    // Only the peer's person takes the picture. This node's own row is passed over, and so would
    // be an AI of the same node.
    if (row.node_id == fake && row.participant_type == "human") {
      EXPECT_EQ(row.avatar_url, local);
    }
  }

  // An AI member of the peer: its picture is fetched from its home node and recorded.
  Snapshot with_ai = Group(m, fake, 5);
  with_ai.members.push_back({"ai:" + fake + ":r", "ai", fake, "r", "Bot", "/static/uploads/bot.png", "zede", false});
  ASSERT_TRUE(m.UpsertConversation(owner, with_ai, fake));
  // Fetches in the background, so the test waits for the tasks before it reads the rows.
  m.CacheRemoteAIMemberAvatars(owner, fake, with_ai);
  m.WaitForTasks();
  // The participant id contains colons, which do not appear in the file name: "ai:", the node id
  // and ":r" become "ai", the node id and "r" after a prefix of "ai-".
  const std::string ai_file = "/static/lan/avatars/" + std::to_string(owner) + "/ai-ai" + fake + "r-" +
                              crypto::Sha256Hex(picture).substr(0, 16) + ".png";
  // Guards the loop below, which would check nothing at all if the AI member were missing.
  bool seen = false;
  const auto with_picture = ActiveMembers(f.desk.DB(), owner, "g1").value();
  for (const auto& row : with_picture)
    if (row.participant_type == "ai") {
      seen = true;
      EXPECT_EQ(row.avatar_url, ai_file);
      EXPECT_EQ(row.remote_avatar_url, "/static/uploads/bot.png");
    }
  EXPECT_TRUE(seen);
  // The session keeps its own list of AI participants in its configuration, and it has to follow
  // the member row.
  EXPECT_EQ(json::Parse(FindSession(f.desk.DB(), "g1", owner).value()->config_json).value()["lan_ai_participants"][0]["avatar_url"],
            ai_file);

  // A new name of a node raises the version of its conversations and renames private headers.
  const std::string private_id = PrivateConversationID(m.NodeID(), fake);
  ASSERT_TRUE(m.UpsertConversation(owner, {private_id, "private", "x", "", fake, 1,
                                           {{"node:" + fake, "human", fake, "", "Peer", "", "", false},
                                            {"node:" + m.NodeID(), "human", m.NodeID(), "", "me", "", "", false}}}));
  // Read after the snapshots above have raised it, so that the next check measures the change of
  // the profile alone.
  const int64_t group_version = FindConversation(f.desk.DB(), owner, "g1").value()->version;
  // The name is given with blanks around it and is stored without them. The picture is the one
  // already cached.
  m.SyncNodeProfile(owner, fake, " Renamed ", local);
  EXPECT_EQ(FindConversation(f.desk.DB(), owner, "g1").value()->version, group_version + 1);
  EXPECT_EQ(FindConversation(f.desk.DB(), owner, private_id).value()->name, "Renamed");
  EXPECT_EQ(FindSession(f.desk.DB(), private_id, owner).value()->name, "Renamed");
  // This node's own name leaves the private header alone.
  m.SyncNodeProfile(owner, m.NodeID(), "Owner", "");
  EXPECT_EQ(FindConversation(f.desk.DB(), owner, private_id).value()->name, "Renamed");
}

// The owner's new name or picture, set through the user routes, reaches the conversations and
// the snapshots peers get, without another LAN request in between.
TEST(LanProfiles, TheOwnersNewNameOrPictureReachesPeers) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string self = m.NodeID();
  // The cases add up. The second sets a picture and still expects the name from the first, so
  // neither route may reset what the other one set.
  struct Case {
    std::string path;
    Json body;
    std::string name, avatar;
  } cases[] = {
      {"/api/users/real-name", Json{{"real_name", "  Ada Lovelace "}}, "Ada Lovelace", ""},
      {"/api/users/avatar", Json{{"avatar_url", "/static/uploads/ada.png"}}, "Ada Lovelace", "/static/uploads/ada.png"},
  };
  for (const auto& c : cases) {
    // Read anew for each case, since every change is to raise the version by exactly one.
    const int64_t version = FindConversation(f.desk.DB(), f.desk.admin_id, "g1").value()->version;
    ASSERT_EQ(f.desk.Call("POST", c.path, c.body).status, 200) << c.path;
    // The route answers before the conversations are updated. Without the wait the checks below
    // could read the old state.
    m.WaitForTasks();
    EXPECT_EQ(m.Me().display_name, c.name) << c.path;
    EXPECT_EQ(m.Me().avatar_url, c.avatar) << c.path;
    EXPECT_EQ(FindConversation(f.desk.DB(), f.desk.admin_id, "g1").value()->version, version + 1) << c.path;
    m.SyncWithNode(f.peer.node_id());
    // The fake keeps the snapshots of earlier rounds too, so the latest one is taken.
    const Json sent = f.peer.Posts("/v1/conversations/snapshot").back();
    ASSERT_EQ(json::GetString(sent, "conversation_id"), "g1") << c.path;
    // This node's person comes first in the list, as the group was built.
    const Json& own = sent["members"][0];
    EXPECT_EQ(json::GetString(own, "node_id"), self) << c.path;
    EXPECT_EQ(json::GetString(own, "name"), c.name) << c.path;
    EXPECT_EQ(json::GetString(own, "avatar_url"), c.avatar) << c.path;
  }
}

std::string WorkspaceFile(Desk& desk, const std::string& session, const std::string& rel, const std::string& bytes) {
  // Creates the missing folders on the way and returns the full path. The stream is a temporary
  // that closes at the end of its statement, so the bytes are on disk before the function returns.
  const std::string path = agent::workspace::WorkspaceRoot(desk.server.server().Context(), session) + "/" + rel;
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(LanFiles, ServingAndProgressOfOwnMessages) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string fake = f.peer.node_id();
  const std::string id = PrivateConversationID(m.NodeID(), fake);
  // Opening the conversation by route must lead to the id that either node can work out for
  // itself.
  auto opened = f.desk.Call("POST", "/api/lan/conversations/private", Json{{"node_id", fake}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::GetString(Desk::Parse(opened), "session_id"), id);
  std::string bytes(5000, 'x');
  // A repeating alphabet and not one letter, so that a range served from a wrong offset is likely
  // to show in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  WorkspaceFile(f.desk, id, "notes/report.txt", bytes);

  // The request gives a path and a name. The size and the digest in the transfer row are worked
  // out by the server from the file in the workspace.
  auto sent = f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages",
                          Json{{"text", ""}, {"files", {{{"path", "notes/report.txt"}, {"name", "report.txt"}}}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const Json message = Desk::Parse(sent);
  const std::string message_id = json::GetString(message, "message_id");
  EXPECT_EQ(message["content"].size(), 2u);  // sender block and file, no text
  auto transfer = db::Query(f.desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(message_id)}).First();
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->direction, "outgoing");
  EXPECT_EQ(transfer->status, "pending");
  EXPECT_EQ(transfer->sha256, crypto::Sha256Hex(bytes));
  // The push reached the fake with the manifest.
  ASSERT_TRUE(Eventually([&] { return !f.peer.Posts("/v1/events/push").empty(); }));
  // The block names the file as it was sent, by its path in the sender's workspace, since that is
  // what the receiver asks for later.
  Json pushed = f.peer.Posts("/v1/events/push")[0]["events"][0];
  EXPECT_EQ(pushed["payload"]["files"][0]["path"], "notes/report.txt");

  // The path goes into the address unescaped, so callers can write their own escapes, such as the
  // NUL byte below.
  auto fetch = [&](const std::string& conversation, const std::string& message_id, const std::string& path,
                   httpclient::HeaderList headers = {}) {
    return f.peer.Call("GET", f.desk.PeerURL("/v1/files/" + conversation + "/" + message_id + "?path=" + path),
                       m.NodeID(), "", true, std::move(headers));
  };
  auto whole = fetch(id, message_id, "notes/report.txt");
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->Header("X-Content-Type-Options"), "nosniff");
  // The range includes both ends, so 0-99 is 100 bytes.
  auto ranged = fetch(id, message_id, "notes/report.txt", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged->status, 206);
  EXPECT_EQ(ranged->body, bytes.substr(0, 100));
  // The path has to be the attached one to the letter. Another file, the same path with something
  // after a NUL byte, and a path that would lead there by way of ".." are all refused before any
  // file is opened for them.
  for (const char* path : {"notes/other.txt", "notes/report.txt%00.png", "notes%00/../report.txt"}) {
    auto other = fetch(id, message_id, path);
    EXPECT_EQ(other->status, 403) << path;
    EXPECT_EQ(other->body, "file is not attached to this message") << path;
  }
  // A message this node did not send is not served.
  ASSERT_TRUE(f.Post("/v1/events/push",
                     Json{{"events", {[&] {
                            Json e = f.Event("theirs", 1, fake, WithFake::Payload("theirs", "[]"));
                            // The helper builds events for the group, so this one is moved into
                            // the private conversation.
                            e["conversation_id"] = id;
                            return e;
                          }()}}}));
  EXPECT_EQ(fetch(id, "theirs", "notes/report.txt")->status, 404);

  // Progress: only files of this node's own messages; never down; "completed" is final.
  auto report = [&](const std::string& path, int64_t done, const std::string& status) {
    // The total is deliberately wrong. A later check shows that the size from the manifest is the
    // one that is kept.
    return f.Post("/v1/files/progress", Json{{"conversation_id", id}, {"message_id", message_id}, {"path", path},
                                             {"name", "report.txt"}, {"transferred_bytes", done},
                                             {"total_bytes", 999999}, {"status", status}});
  };
  EXPECT_EQ(report("notes/other.txt", 10, "transferring")->status, 403);
  EXPECT_EQ(report("notes/report.txt", 3000, "transferring")->body, "{\"success\":true}");
  // A lower count is answered like any other report and changes nothing: after 3000 and then 1000
  // the stored value is still 3000.
  EXPECT_EQ(report("notes/report.txt", 1000, "transferring")->status, 200);
  auto state = [&] {
    return db::Query(f.desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(message_id)}).First().value();
  };
  EXPECT_EQ(state().transferred_bytes, 3000);
  EXPECT_EQ(state().size, 5000);  // the manifest's size, not the report's
  // The report claims 10 bytes together with the completed status. The status decides, and the
  // count goes to the full size of 5000.
  ASSERT_EQ(report("notes/report.txt", 10, "completed")->status, 200);
  EXPECT_EQ(state().transferred_bytes, 5000);
  // A failure reported after the completion comes too late to change anything.
  report("notes/report.txt", 10, "failed");
  EXPECT_EQ(state().status, "completed");
  // The first block is the sender's and the second the file, since the message has no text.
  auto block = json::Parse(f.StoredMessage(message_id)->content_json).value()[1];
  EXPECT_EQ(block["transfer_status"], "completed");
  EXPECT_EQ(block["transfer_progress"], 100);
  EXPECT_EQ(block["transfer_direction"], "outgoing");

  // Nearby nodes expire on elapsed time: one heard just now stays whatever its wall-clock stamp
  // (a peer's clock, or ours before a correction), and goes once no word came for the TTL.
  m.ObserveNode({.node_id = fake, .display_name = "Fake", .endpoint = f.peer.URL(""), .cert_fingerprint = fake,
                 .last_seen_at = Time::FromUnix(Time::Now().Unix() - 3600)});
  // The wall-clock stamp above is an hour old, but the node was heard a moment ago. Expiry goes by
  // the time since boot, so the node must stay.
  m.ExpireNearby(SinceBoot::now());
  EXPECT_TRUE(m.Nearby(fake));
  // A private message while the other person is away is refused and not stored.
  m.ExpireNearby(SinceBoot::now() + std::chrono::hours(1));
  EXPECT_FALSE(m.Nearby(fake));
  auto away = f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages", Json{{"text", "hello?"}});
  EXPECT_EQ(away.status, 400);
  EXPECT_EQ(Desk::Detail(away), "对方当前离线，私聊消息未发送");
}

// The folder of a sent file swapped again and again for a link out of the workspace while a
// member fetches it, and while a second message is sent: the member gets the file or 404,
// never what the link leads to, and the manifest is of the file inside or none.
TEST(LanFiles, AFolderSwappedForALinkOutsideIsNeverServedOrSent) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string id = PrivateConversationID(m.NodeID(), f.peer.node_id());
  ASSERT_EQ(f.desk.Call("POST", "/api/lan/conversations/private", Json{{"node_id", f.peer.node_id()}}).status, 200);
  const std::string inside = "the report inside";
  const std::string file = WorkspaceFile(f.desk, id, "notes/report.txt", inside);
  // Two steps up from the file: the first drops its name and the second the notes folder, which
  // leaves the root of the workspace.
  const std::string ws = fs::path(file).parent_path().parent_path().string();
  // Named like the file inside, so that a request which followed the link would find something to
  // serve.
  f.desk.server.dir().Write("outside/report.txt", "outside the workspace");
  fs::create_directory_symlink(f.desk.server.dir().Join("outside"), ws + "/notes.link");
  auto send = [&] {
    return f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages",
                       Json{{"text", ""}, {"files", {{{"path", "notes/report.txt"}, {"name", "report.txt"}}}}});
  };
  // Sent while the folder still stands still. The fetches below need a message to which this path
  // is attached.
  auto sent = send();
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string message_id = json::GetString(Desk::Parse(sent), "message_id");
  auto fetch = [&] {
    return f.peer.Call("GET", f.desk.PeerURL("/v1/files/" + id + "/" + message_id + "?path=notes/report.txt"),
                       m.NodeID(), "", true);
  };

  int outside = 0;
  {
    test::SwapLoop swapping(ws + "/notes", ws + "/notes.link");
    for (int i = 0; i < 300; ++i) {
      auto got = fetch();
      // A refusal is fine here, but a call without an answer is not, since its body could not be
      // judged.
      ASSERT_TRUE(got);
      outside += got->body == "outside the workspace";
    }
    for (int i = 0; i < 20; ++i) {
      auto again = send();
      // A send that meets the link may be refused. The ones that go through have a manifest, and
      // its digest must be that of the inner file.
      if (again.status != 200) continue;
      const std::string again_id = json::GetString(Desk::Parse(again), "message_id");
      auto row = db::Query(f.desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(again_id)}).First();
      ASSERT_TRUE(row);
      EXPECT_EQ(row->sha256, crypto::Sha256Hex(inside));
    }
  }
  EXPECT_EQ(outside, 0);
  // The swapping is over, and the folder has to be back so that the file can be served as before.
  auto settled = fetch();
  EXPECT_EQ(settled->status, 200);
  EXPECT_EQ(settled->body, inside);
}

// The data folder's parent added to the conversation's session, and a folder in it exchanged
// again and again with a link into the settings folder while the file in it is sent and served:
// no manifest is made of the settings and no member is served them.
TEST(LanFiles, AFolderSwappedForALinkIntoTheSettingsIsNeverSentOrServed) {
  WithFake f;
  Manager& m = f.desk.M();
  const std::string id = PrivateConversationID(m.NodeID(), f.peer.node_id());
  ASSERT_EQ(f.desk.Call("POST", "/api/lan/conversations/private", Json{{"node_id", f.peer.node_id()}}).status, 200);
  const std::string data = f.desk.server.DataDir();
  const std::string parent = f.desk.server.dir().path();
  // Makes sure that the word searched for below really stands in the settings file. Without it a
  // count of zero would say nothing.
  ASSERT_NE(test::ReadFile(data + "/static/conf/default.ini").find("admin_initial_password"), std::string::npos);
  // Has the same name as the settings file, so exchanging the two folders puts the one in place of
  // the other under an unchanged path.
  f.desk.server.dir().Write("play/x/default.ini", "plain");
  fs::create_directory_symlink(data + "/static/conf", parent + "/play/y");
  const std::string ws = agent::workspace::WorkspaceRoot(f.desk.server.server().Context(), id);
  // Adds the parent directory as a folder of the session. That is what allows the absolute path
  // below to be sent, although it lies outside the workspace itself.
  ASSERT_TRUE(agent::workspace::WriteFolders(ws, Json::array({Json{{"name", "up"}, {"path", parent}}})));
  const std::string path = parent + "/play/x/default.ini";
  auto send = [&] {
    return f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages",
                       Json{{"text", ""}, {"files", {{{"path", path}, {"name", "default.ini"}}}}});
  };
  auto sent = send();
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string message_id = json::GetString(Desk::Parse(sent), "message_id");
  auto fetch = [&] {
    // The path is absolute here and is escaped before it goes into the query.
    return f.peer.Call("GET", f.desk.PeerURL("/v1/files/" + id + "/" + message_id + "?path=" + httpclient::QueryEscape(path)),
                       m.NodeID(), "", true);
  };

  int served = 0, hashed = 0, manifests = 0;
  {
    test::SwapLoop swapping(parent + "/play/x", parent + "/play/y");
    for (int i = 0; i < 300; ++i) {
      auto got = fetch();
      ASSERT_TRUE(got);
      // Looks for the word anywhere in the body, so a part of the settings would be noticed as
      // well.
      served += got->body.find("admin_initial_password") != std::string::npos;
    }
    for (int i = 0; i < 40; ++i) {
      auto again = send();
      if (again.status != 200) continue;
      const std::string again_id = json::GetString(Desk::Parse(again), "message_id");
      auto row = db::Query(f.desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(again_id)}).First();
      ASSERT_TRUE(row);
      ++manifests;
      // The file inside has one fixed content. Any other digest means that the manifest was made
      // from something else.
      hashed += row->sha256 != crypto::Sha256Hex("plain");
    }
  }
  EXPECT_EQ(served, 0);
  // The number of manifests is printed with a failure to show how many sends got through during
  // the swapping.
  EXPECT_EQ(hashed, 0) << "of " << manifests << " manifests";
  auto settled = fetch();
  EXPECT_EQ(settled->status, 200);
  EXPECT_EQ(settled->body, "plain");
}

// Downloads from the fake: each case a message with one file served its own way.
TEST(LanFiles, DownloadsResumeCheckAndRefuse) {
  WithFake f;
  Manager& m = f.desk.M();
  // Shortens the wait for a silent sender, so that the stalled case ends within the test's
  // patience.
  m.SetDownloadIdleLimit(std::chrono::milliseconds(1500));
  const std::string fake = f.peer.node_id();
  std::string bytes(5000, '\0');
  // The pattern repeats after 251 bytes, so a resume at a wrong offset is noticed. Byte 0 is 0,
  // for example, while byte 1000 is 7000 modulo 251, which is 223.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string digest = crypto::Sha256Hex(bytes);
  struct Case {
    std::string name;
    test::FakeLanPeer::Serve serve;
    std::string partial;   // already on disk
    std::string in_place;  // already at the target
    std::string sha;
    // For the range, an empty text stands for a request without the header, and "none" for no
    // request at all. An empty error is not compared.
    std::string status, error, range;
    bool fifo_in_place = false;  // a FIFO at the target, which no read of it may wait on
  } cases[] = {
      {"fresh", test::FakeLanPeer::Serve::kRanges, "", "", digest, "completed", "", ""},
      {"resume", test::FakeLanPeer::Serve::kRanges, bytes.substr(0, 1000), "", digest, "completed", "", "bytes=1000-"},
      {"restart on 200", test::FakeLanPeer::Serve::kWhole, std::string(1000, 'z'), "", digest, "completed", "", "bytes=1000-"},
      {"too long partial", test::FakeLanPeer::Serve::kRanges, bytes + "zz", "", digest, "completed", "", ""},
      {"whole partial", test::FakeLanPeer::Serve::kRanges, bytes, "", digest, "completed", "", "none"},
      {"in place", test::FakeLanPeer::Serve::kRanges, "", bytes, digest, "completed", "", "none"},
      {"fifo in place", test::FakeLanPeer::Serve::kRanges, "", "", digest, "completed", "", "", true},
      {"wrong digest", test::FakeLanPeer::Serve::kRanges, "", "", std::string(64, '0'), "failed",
       "文件完整性校验失败: f.bin", ""},
      {"extra bytes", test::FakeLanPeer::Serve::kExtraBytes, "", "", digest, "failed", "文件大小与清单不符", ""},
      {"stalled", test::FakeLanPeer::Serve::kStall, "", "", digest, "failed", "", ""},
  };
  int n = 0;
  // A partial file of 1000 bytes is continued from byte 1000. If the sender answers with the whole
  // file, the old bytes are dropped. A partial longer than the 5000 bytes is thrown away, and a
  // complete one, or a finished file already in place, is checked without asking the sender.
  for (const auto& c : cases) {
    const std::string message_id = "dl" + std::to_string(++n);
    const std::string path = "src/" + message_id + ".bin";
    f.peer.AddFile(path, {bytes, c.serve});
    const std::string local = "uploaded/lan/" + message_id + "/f.bin";
    const std::string target = agent::workspace::WorkspaceRoot(f.desk.server.server().Context(), "g1") + "/" + local;
    fs::create_directories(fs::path(target).parent_path());
    // A partial download lies beside its target under the same name with an ending added.
    if (!c.partial.empty()) std::ofstream(target + ".lan-part", std::ios::binary) << c.partial;
    if (!c.in_place.empty()) std::ofstream(target, std::ios::binary) << c.in_place;
    if (c.fifo_in_place) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << c.name;
    }
    // The fake collects the requests of all cases, so the count before this one gives the position
    // of its first request.
    const size_t before = f.peer.Ranges().size();
    Json payload = WithFake::Payload(message_id, R"([{"type":"file","path":")" + path + R"(","name":"f.bin"}])",
                                     Json::array({{{"path", path}, {"name", "f.bin"}, {"size", 5000}, {"sha256", c.sha}}}));
    // The file is fetched because of its manifest. The push itself is answered at once, and the
    // download follows in the background.
    ASSERT_EQ(f.Post("/v1/events/push", Json{{"events", {f.Event(message_id, n, fake, payload)}}})->status, 200) << c.name;
    model::FileTransfer record;
    ASSERT_TRUE(Eventually([&] {
      auto r = db::Query(f.desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(message_id)}).Take();
      if (!r || !*r) return false;
      record = **r;
      // Either end state stops the wait, so a case that ends the wrong way fails on the comparison
      // below and not on a timeout.
      return record.status == "completed" || record.status == "failed";
    })) << c.name;
    EXPECT_EQ(record.status, c.status) << c.name << ": " << record.error_message;
    if (!c.error.empty()) {
      EXPECT_EQ(record.error_message, c.error) << c.name;
    }
    EXPECT_EQ(record.local_path, local) << c.name;
    auto ranges = f.peer.Ranges();
    if (c.range == "none") {
      // The count has not moved, so the file was taken from what lay on the disk.
      EXPECT_EQ(ranges.size(), before) << c.name;
    } else if (ranges.size() > before) {
      EXPECT_EQ(ranges[before], c.range) << c.name;
    }
    if (c.status == "completed") {
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << c.name;
      EXPECT_FALSE(fs::exists(target + ".lan-part")) << c.name;
      // The message block comes to point at the local copy (the row is saved just before it).
      Json file;
      EXPECT_TRUE(Eventually([&] {
        const Json blocks = json::Parse(f.StoredMessage(message_id)->content_json).value();
        for (const auto& b : blocks)
          if (json::GetString(b, "type") == "file") file = b;
        // The block's path changes from the sender's to the local one once the copy is there, and
        // the original path is kept beside it as the source.
        return json::GetString(file, "path") == local;
      })) << c.name;
      EXPECT_EQ(file["path"], local) << c.name;
      EXPECT_EQ(file["source_path"], path) << c.name;
    } else {
      // A failed download must not leave anything under the final name, where it would look like a
      // complete file.
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    // Bytes shown to be wrong are of no use for a resume, so the partial file has to go as well.
    // The stalled case is not checked for this.
    if (c.name == "wrong digest" || c.name == "extra bytes") {
      EXPECT_FALSE(fs::exists(target + ".lan-part")) << c.name;
    }
  }
  // The sender is told of a completion, by a report that may arrive after the local row is done.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : f.peer.Posts("/v1/files/progress"))
      if (json::GetString(p, "status") == "completed") return true;
    return false;
  }));
}

TEST(LanFiles, ReceivedNamesStayInTheirMessageFolderAndOversizeIsRefused) {
  test::FakeLanPeer peer;
  // A limit of 100 bytes lets the four-byte files through and stops the one of 500.
  Desk desk("", "lan_max_file_bytes = 100\n");
  desk.TrustNearby(peer.node_id(), peer.URL(""));
  ASSERT_TRUE(desk.M().UpsertConversation(desk.admin_id, Group(desk.M(), peer.node_id(), 1)));
  const std::string fake = peer.node_id();
  const std::string small = "tiny", big(500, 'b');
  peer.AddFile("a/x.txt", {small});
  peer.AddFile("b/x.txt", {small});
  peer.AddFile("big.bin", {big});
  auto manifest = [](const std::string& path, const std::string& name, const std::string& bytes) {
    return Json{{"path", path}, {"name", name}, {"size", bytes.size()}, {"sha256", crypto::Sha256Hex(bytes)}};
  };
  // The first two files come from different folders but have the same name once the directory
  // parts are removed. The second gets a number, so that it does not overwrite the first.
  Json files = Json::array({manifest("a/x.txt", "../../x.txt", small), manifest("b/x.txt", "x.txt", small),
                            manifest("big.bin", "big.bin", big)});
  // Written out by hand, because this test needs a desk with its own settings and cannot use the
  // shared fixture.
  Json event = {{"event_id", "two-names"}, {"conversation_id", "g1"}, {"sender_node_id", fake}, {"sender_sequence", 1},
                {"logical_time", 1}, {"kind", "message"}, {"payload", WithFake::Payload("two-names", "[]", files)},
                {"created_at", "2026-01-02T03:04:05Z"}};
  auto pushed = peer.Call("POST", desk.PeerURL("/v1/events/push"), desk.M().NodeID(), json::Dump(Json{{"events", {event}}}));
  ASSERT_EQ(pushed->status, 200);
  std::vector<model::FileTransfer> rows;
  ASSERT_TRUE(Eventually([&] {
    // Sorted by id, the rows stand in the order of the manifest, which the checks by index rely
    // on.
    rows = db::Query(desk.DB(), model::FileTransferModel()).Order("id asc").All().value();
    return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
             return r.status == "completed" || r.status == "failed";
           });
  }));
  EXPECT_EQ(rows[0].local_path, "uploaded/lan/two-names/x.txt");
  EXPECT_EQ(rows[1].local_path, "uploaded/lan/two-names/x (1).txt");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[1].status, "completed");
  EXPECT_EQ(rows[2].status, "failed");
  EXPECT_EQ(rows[2].error_message, "文件超过接收上限");
  const std::string root = agent::workspace::WorkspaceRoot(desk.server.server().Context(), "g1");
  EXPECT_FALSE(fs::exists(root + "/uploaded/lan/two-names/big.bin"));
  EXPECT_FALSE(fs::exists(root + "/uploaded/lan/two-names/big.bin.lan-part"));

  // A message folder that is not one plain name fails without a request.
  model::FileTransfer bad{0, desk.admin_id, "g1", "g1", "..", "a/x.txt", "uploaded/lan/../x.txt", "x.txt", 4,
                          crypto::Sha256Hex(small), fake, "incoming", 0, "pending", "", Time(), Time()};
  const size_t asked = peer.Ranges().size();
  // Runs the transfer directly with a row whose message id is "..". The fake records every request
  // for a file, so an unchanged count shows that the name was refused before anything was sent.
  desk.M().RunFileTransfer(bad);
  EXPECT_EQ(peer.Ranges().size(), asked);
}

// NUL bytes in the names of files: a message that would send one is refused and nothing is
// queued; a name a peer sends with one is stored without it, in the message's own folder.
TEST(LanFiles, NamesWithNulBytesAreRefusedOrStoredWithout) {
  using namespace std::string_literals;
  WithFake f;
  const std::string fake = f.peer.node_id();
  const std::string id = PrivateConversationID(f.desk.M().NodeID(), fake);
  ASSERT_EQ(f.desk.Call("POST", "/api/lan/conversations/private", Json{{"node_id", fake}}).status, 200);
  WorkspaceFile(f.desk, id, "notes/report.txt", "report");
  struct Case {
    Json file;
    std::string detail;
  };
  // A NUL byte in the path is found when the file is prepared, and the message shows it escaped.
  // One in the name is refused earlier, as a malformed request.
  const Case cases[] = {
      {{{"path", "notes/..\0/..\0/..\0/report.txt"s}, {"name", "report.txt"}},
       "准备文件传输失败 \"notes/..\\u0000/..\\u0000/..\\u0000/report.txt\": 工作区路径越界"},
      {{{"path", "notes/report.txt"}, {"name", "..\0/..\0/x.txt"s}}, "请求参数格式错误"},
  };
  for (const auto& c : cases) {
    auto sent = f.desk.Call("POST", "/api/lan/conversations/" + id + "/messages",
                            Json{{"text", ""}, {"files", Json::array({c.file})}});
    EXPECT_EQ(sent.status, 400) << c.file;
    EXPECT_EQ(Desk::Detail(sent), c.detail) << c.file;
  }
  // Counts the whole table, so a transfer queued for either message would be seen.
  EXPECT_EQ(db::Query(f.desk.DB(), model::FileTransferModel()).Count().value(), 0);

  const std::string bytes = "tiny";
  f.peer.AddFile("c/x.txt", {bytes});
  // Once the directory parts are gone, "x", a NUL byte and ".txt" remain. Without the NUL byte
  // that is the name expected below.
  Json files = Json::array({Json{{"path", "c/x.txt"}, {"name", "..\0/..\0/x\0.txt"s}, {"size", bytes.size()},
                                 {"sha256", crypto::Sha256Hex(bytes)}}});
  ASSERT_EQ(f.Post("/v1/events/push", Json{{"events", {f.Event("nul-names", 1, fake,
                                                                WithFake::Payload("nul-names", "[]", files))}}})
                ->status,
            200);
  std::vector<model::FileTransfer> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = db::Query(f.desk.DB(), model::FileTransferModel()).All().value();
    return rows.size() == 1 && rows[0].status == "completed";
  }));
  EXPECT_EQ(rows[0].local_path, "uploaded/lan/nul-names/x.txt");
  const std::string root = agent::workspace::WorkspaceRoot(f.desk.server.server().Context(), "g1");
  EXPECT_EQ(test::ReadFile(root + "/uploaded/lan/nul-names/x.txt"), bytes);
}

TEST(LanTwoDesktops, APrivateMessageWithAFileReachesTheOther) {
  test::TempDir cache;
  Desk a(cache.path()), b(cache.path());
  const std::string id_a = a.M().NodeID(), id_b = b.M().NodeID();
  // The pairing has to be made on both desks, since each one checks the other for itself.
  a.TrustNearby(id_b, b.PeerURL(""), "B");
  b.TrustNearby(id_a, a.PeerURL(""), "A");
  auto opened = a.Call("POST", "/api/lan/conversations/private", Json{{"node_id", id_b}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string id = json::GetString(Desk::Parse(opened), "session_id");
  const std::string bytes = "the report\n";
  WorkspaceFile(a, id, "notes/report.txt", bytes);
  // The name tries to climb out of the folder. The receiver uses its last part, and the path stays
  // that of the sender's workspace.
  auto sent = a.Call("POST", "/api/lan/conversations/" + id + "/messages",
                     Json{{"text", "hello from A"},
                          {"files", {{{"path", "notes/report.txt"}, {"name", "../../escape.txt"}}}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string message_id = json::GetString(Desk::Parse(sent), "message_id");

  auto message_on = [&](Desk& d, const std::string& mid) {
    auto found = db::Query(d.DB(), agent::model::MessageModel()).Where("message_id = ?", {db::V(mid)}).Take();
    return found && *found ? std::optional<Message>(**found) : std::nullopt;
  };
  // Queries the given desk again each time, so the same helper follows the transfer on both sides.
  auto transfer_on = [&](Desk& d) {
    return db::Query(d.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(message_id)}).Take().value();
  };
  // Covers the whole way: the push to the other desk, the fetch of the file from the sender and
  // the check of its digest.
  ASSERT_TRUE(Eventually([&] {
    auto t = transfer_on(b);
    return t && t->status == "completed";
  }));
  auto received = message_on(b, message_id);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->session_id, id);
  auto blocks = json::Parse(received->content_json).value();
  // The receiver names the sender by the node it is connected to.
  EXPECT_EQ(json::GetString(blocks[0], "participant_id"), "node:" + id_a);
  EXPECT_EQ(transfer_on(b)->local_path, "uploaded/lan/" + message_id + "/escape.txt");
  EXPECT_EQ(transfer_on(b)->sha256, crypto::Sha256Hex(bytes));
  // The sender's copy of the message follows the receiver's reports.
  Json own;
  // The last block is the file. It reaches this state only when the receiver's report has come
  // back, which may be later than the receiver's own row.
  ASSERT_TRUE(Eventually([&] {
    own = json::Parse(message_on(a, message_id)->content_json).value();
    return json::GetString(own[own.size() - 1], "transfer_status") == "completed";
  }));
  EXPECT_EQ(transfer_on(a)->status, "completed");
  const Json& file_block = own[own.size() - 1];
  EXPECT_EQ(file_block["transfer_direction"], "outgoing");
  EXPECT_EQ(file_block["transfer_progress"], 100);
  // Both databases hold the event under the same id and number. The number is given out by the
  // sender, and the receiver takes it over without counting for itself.
  for (auto* d : {&a, &b}) {
    auto e = db::Query(d->DB(), model::EventModel()).Where("event_id = ?", {db::V(message_id)}).First();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sender_node_id, id_a);
    EXPECT_EQ(e->sender_sequence, 1);
  }

  // B answers.
  auto reply = b.Call("POST", "/api/lan/conversations/" + id + "/messages", Json{{"text", "hi A"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string reply_id = json::GetString(Desk::Parse(reply), "message_id");
  EXPECT_TRUE(Eventually([&] { return message_on(a, reply_id).has_value(); }));
}

// A paired node that is no person of a conversation held here changes nothing of it, reads
// nothing of it and is not told its id, whatever its requests list. Here it has an AI member in
// the group, which a member may list, but its person is not there.
TEST(LanPeerTrust, OnlyPeopleOfTheStoredCopyChangeReadOrHearOfIt) {
  WithFake f;
  Manager& m = f.desk.M();
  const int64_t owner = f.desk.admin_id;
  const std::string self = m.NodeID(), member = f.peer.node_id();
  test::FakeLanPeer outsider;
  const std::string stranger = outsider.node_id();
  // The outsider is paired like the member, so the refusals below come from its place in the
  // conversation and not from an unknown node.
  f.desk.TrustNearby(stranger, outsider.URL(""), "Outsider");
  Snapshot held = Group(m, member, 2);
  // Seats an AI of the outsider but not its person, which is the situation all the requests below
  // start from.
  held.members.push_back({"ai:" + stranger + ":bot", "ai", stranger, "bot", "Bot", "", "zede", false});
  ASSERT_TRUE(m.UpsertConversation(owner, held));
  const std::string private_id = PrivateConversationID(self, member);
  ASSERT_TRUE(m.UpsertConversation(owner, {private_id, "private", "T", "", member, 1,
                                           {{"node:" + member, "human", member, "", "T", "", "", false},
                                            {"node:" + self, "human", self, "", "me", "", "", false}}}));
  WorkspaceFile(f.desk, "g1", "notes/plan.txt", "the plan");
  auto sent = f.desk.Call("POST", "/api/lan/conversations/g1/messages",
                          Json{{"text", "for members"}, {"files", {{{"path", "notes/plan.txt"}, {"name", "plan.txt"}}}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string message_id = json::GetString(Desk::Parse(sent), "message_id");
  StoreMessage(f.desk, private_id, "private-1");
  // The private conversation needs an event of its own, so that the later pull would have
  // something to give away.
  ASSERT_TRUE(Eventually([&] { return EventOf(f.desk, "private-1").has_value(); }));

  auto post = [&](const std::string& path, const Json& body) {
    return outsider.Call("POST", f.desk.PeerURL(path), self, json::Dump(body)).value();
  };
  auto people = [&](std::vector<std::string> nodes) {
    std::vector<MemberWire> out;
    // Builds one person for each node, in the order given.
    for (const auto& n : nodes) out.push_back({"node:" + n, "human", n, "", "P", "", "", false});
    return out;
  };
  // It does not write into the group, read its events, fetch its files or report on them.
  Json event = {{"event_id", "planted"}, {"conversation_id", "g1"}, {"sender_node_id", stranger}, {"sender_sequence", 1},
                {"logical_time", 1}, {"kind", "message"}, {"payload", WithFake::Payload("planted", "[]")},
                {"created_at", "2026-01-02T03:04:05Z"}};
  // The event names its real sender, so it passes the sender check and is refused for the missing
  // membership alone.
  auto pushed = post("/v1/events/push", Json{{"events", {event}}});
  EXPECT_EQ(pushed.status, 400);
  EXPECT_EQ(pushed.body, "not a conversation member");
  EXPECT_FALSE(f.StoredMessage("planted"));
  // Both conversations hold events by now. The outsider gets null, the answer for a node that
  // shares nothing here.
  EXPECT_EQ(post("/v1/events/sync", Json{{"cursors", Json::object()}}).body, "{\"events\":null}");
  auto fetched = outsider.Call("GET", f.desk.PeerURL("/v1/files/g1/" + message_id + "?path=notes/plan.txt"), self);
  EXPECT_EQ(fetched->status, 403);
  EXPECT_NE(fetched->body, "the plan");
  // Tries to mark the owner's transfer as failed with a message of its own.
  auto reported = post("/v1/files/progress", Json{{"conversation_id", "g1"}, {"message_id", message_id},
                                                  {"path", "notes/plan.txt"}, {"transferred_bytes", 8},
                                                  {"status", "failed"}, {"error", "planted"}});
  EXPECT_EQ(reported.status, 403);

  // Nor does it change, dismiss or open a conversation by a snapshot.
  const std::string elsewhere(64, '7');
  const std::string unopened = PrivateConversationID(self, elsewhere);
  // The version is 99 wherever a copy exists already, so an old version cannot be the reason for a
  // refusal. Most lists include the outsider, and that must not be enough, since what counts is
  // who is in the stored copy.
  struct Refused {
    std::string name;
    Snapshot snapshot;
  } refused[] = {
      {"takes the group over", {"g1", "group", "Mine", "", stranger, 99, people({stranger, self})}},
      {"joins the group", {"g1", "group", "G", "", member, 99, people({self, member, stranger})}},
      {"dismisses the group here", {"g1", "group", "G", "", member, 99, people({stranger})}},
      {"takes a private conversation over", {private_id, "private", "x", "", stranger, 99, people({stranger, self})}},
      {"opens this node's private one with another", {unopened, "private", "x", "", stranger, 1, people({stranger, self})}},
      {"the same as a group", {unopened, "group", "x", "", stranger, 1, people({stranger, self})}},
  };
  for (const auto& c : refused) {
    auto answer = post("/v1/conversations/snapshot", SnapshotJson(c.snapshot));
    EXPECT_EQ(answer.status, 403) << c.name << ": " << answer.body;
    // The answer is the same for every case and does not reveal whether the conversation exists.
    EXPECT_EQ(json::GetString(json::Parse(answer.body).value_or(Json()), "detail"), "会话成员与连接身份不匹配") << c.name;
  }
  const auto group = FindConversation(f.desk.DB(), owner, "g1").value().value();
  EXPECT_FALSE(group.is_dismissed);
  EXPECT_EQ(group.version, 2);
  EXPECT_EQ(group.name, "G");
  std::vector<std::string> seats;
  const auto rows = ActiveMembers(f.desk.DB(), owner, "g1").value();
  // Collects the members in their stored order, to show that nobody was added, removed or
  // replaced.
  for (const auto& row : rows) seats.push_back(row.participant_id);
  EXPECT_EQ(seats, (std::vector<std::string>{"node:" + self, "node:" + member, "ai:" + stranger + ":bot"}));
  EXPECT_EQ(ActiveMembers(f.desk.DB(), owner, private_id).value().size(), 2u);
  EXPECT_EQ(ActiveMembers(f.desk.DB(), owner, private_id).value()[0].node_id, member);
  EXPECT_FALSE(FindConversation(f.desk.DB(), owner, unopened).value());

  // Its own private conversation and a new group of its own follow the usual way, and a pull
  // from it names only the conversations it is a person of.
  const std::string own_private = PrivateConversationID(self, stranger);
  const Snapshot taken[] = {{own_private, "private", "x", "", stranger, 1, people({stranger, self})},
                             {"its-group", "group", "Its", "", stranger, 1, people({stranger, self})}};
  for (const auto& snapshot : taken) {
    auto answer = post("/v1/conversations/snapshot", SnapshotJson(snapshot));
    EXPECT_EQ(answer.status, 200) << snapshot.conversation_id << ": " << answer.body;
    EXPECT_TRUE(FindSession(f.desk.DB(), snapshot.conversation_id, owner).value()) << snapshot.conversation_id;
  }
  StoreMessage(f.desk, "its-group", "its-1");
  ASSERT_TRUE(Eventually([&] { return EventOf(f.desk, "its-1").has_value(); }));
  m.SyncWithNode(stranger);  // the sync loop may have pulled from it too
  // A set, because the outsider may have been asked more than once and the same key then comes
  // again.
  std::set<std::string> cursors;
  for (const auto& pull : outsider.Posts("/v1/events/sync"))
    for (const auto& [key, value] : pull["cursors"].items()) cursors.insert(key);
  // The group with the AI is missing from the cursors although the outsider has a member there.
  // Naming it would tell the outsider its id.
  EXPECT_EQ(cursors, (std::set<std::string>{"its-group:" + self}));
  std::set<std::string> snapshots;
  for (const auto& s : outsider.Posts("/v1/conversations/snapshot")) snapshots.insert(json::GetString(s, "conversation_id"));
  EXPECT_EQ(snapshots, (std::set<std::string>{own_private, "its-group"}));
}


// A private conversation with the fake in which this node sent one file of its workspace.
struct WithOwnFile : WithFake {
  // The base has paired the nodes by now and the id below is already initialised, as member
  // initialisers run before the body of the constructor.
  WithOwnFile() {
    EXPECT_EQ(desk.Call("POST", "/api/lan/conversations/private", Json{{"node_id", peer.node_id()}}).status, 200);
    mine = WorkspaceFile(desk, id, "notes/mine.txt", std::string(kMine));
    auto sent = desk.Call("POST", "/api/lan/conversations/" + id + "/messages",
                          Json{{"text", "mine"}, {"files", {{{"path", "notes/mine.txt"}, {"name", "mine.txt"}}}}});
    EXPECT_EQ(sent.status, 200) << sent.body;
    own = json::GetString(Desk::Parse(sent), "message_id");
    // Lets the push of this message finish, so that what tests see later is caused by their own
    // requests.
    desk.M().WaitForTasks();
  }
  Json Push(const std::string& event_id, int64_t sequence, Json payload) {
    auto r = Post("/v1/events/push", Json{{"events", {Event(event_id, sequence, peer.node_id(), std::move(payload))}}});
    // Waits for the work that the event sets off, so callers can check rows and files right after
    // the call.
    desk.M().WaitForTasks();
    // A failed call gives a null value, which makes the callers' comparison of the status fail.
    return r ? Json{{"status", r->status}, {"body", r->body}} : Json();
  }
  Json Event(const std::string& event_id, int64_t sequence, const std::string& sender, Json payload) {
    // Hides the helper of the base, which builds events for the group, and moves them into the
    // private conversation.
    Json e = WithFake::Event(event_id, sequence, sender, std::move(payload));
    e["conversation_id"] = id;
    return e;
  }
  static Json Manifest(const std::string& path, const std::string& name, const std::string& bytes, int64_t size = -1) {
    // A negative size stands for the real one. Any other value is taken as given, which lets a
    // test declare a size that does not fit the bytes.
    return Json{{"path", path}, {"name", name}, {"size", size < 0 ? static_cast<int64_t>(bytes.size()) : size},
                {"sha256", crypto::Sha256Hex(bytes)}};
  }
  std::vector<model::FileTransfer> Transfers(const std::string& message_id) {
    // Sorted by id, so that the rows come in the order in which the files were queued.
    return db::Query(desk.DB(), model::FileTransferModel()).Where("message_id = ?", {db::V(message_id)}).Order("id asc").All().value();
  }

  // The content of the owner's file, kept for comparison after the peer has tried to replace it.
  static constexpr std::string_view kMine = "the owner's own notes";
  const std::string id = PrivateConversationID(desk.M().NodeID(), peer.node_id());
  std::string mine, own;
};

// A paired peer replays this node's event ids (and its plain messages' ids) with manifests of
// its own: nothing of the owner's is fetched, written or handed to the peer; the peer's own
// event, delivered again with another manifest, fetches what it named the first time.
TEST(LanPeerClaims, AnEventIdBelongsToTheNodeThatFirstSentIt) {
  WithOwnFile f;
  Manager& m = f.desk.M();
  const std::string evil = "the peer's bytes";
  // Offers other bytes under the very path of the owner's file. A download by mistake would show
  // both in the fake's list of requests and in the file itself.
  f.peer.AddFile("notes/mine.txt", {evil});
  // Belongs to a session that is no conversation on the network, so there is a message with this
  // id but no event.
  const Message plain = StoreMessage(f.desk, "plain-session", "plain-1");
  const auto outgoing = f.Transfers(f.own);
  ASSERT_EQ(outgoing.size(), 1u);
  // Kept to show later that the message block was not rewritten.
  const std::string own_content = f.StoredMessage(f.own)->content_json;
  const Json steal = Json::array({WithOwnFile::Manifest("notes/mine.txt", "mine.txt", evil)});
  // The first two cases reuse the event id, once with a fresh number and once with the number of
  // the original. The third hides the same message id behind a new event id. The last takes the id
  // of a message for which no event exists.
  struct Case {
    std::string name, event_id, message_id;
    int64_t sequence;
    std::string answer;
  } cases[] = {
      {"this node's event id", f.own, f.own, 7, "event id belongs to another node"},
      {"and its sequence number", f.own, f.own, 1, "event id belongs to another node"},
      {"a new id naming this node's message", "new-1", f.own, 8, "invalid message payload"},
      {"a plain message's id", plain.message_id, plain.message_id, 9, "event id belongs to another node"},
  };
  for (const auto& c : cases) {
    Json pushed = f.Push(c.event_id, c.sequence, WithFake::Payload(c.message_id, "[]", steal));
    EXPECT_EQ(pushed["status"], 400) << c.name;
    EXPECT_EQ(pushed["body"], c.answer) << c.name;
  }
  // This node's own signed events, relayed back by a pull, are echoes of what it holds.
  auto pulled = f.Post("/v1/events/sync", Json{{"cursors", Json::object()}});
  // The fake hands back exactly the events that this node has just given out, with their valid
  // signatures.
  f.peer.SetSyncEvents(json::Parse(pulled->body).value()["events"]);
  m.SyncWithNode(f.peer.node_id());
  m.WaitForTasks();

  EXPECT_EQ(test::ReadFile(f.mine), WithOwnFile::kMine);
  // Not one file was asked for, so the claims were turned away before any download began.
  EXPECT_TRUE(f.peer.Ranges().empty());
  const auto after = f.Transfers(f.own);
  ASSERT_EQ(after.size(), 1u);
  // Compares direction, source, local path and digest in one go. These are the fields that a
  // foreign manifest would have overwritten.
  EXPECT_EQ(std::tie(after[0].direction, after[0].source_node_id, after[0].local_path, after[0].sha256),
            std::tie(outgoing[0].direction, outgoing[0].source_node_id, outgoing[0].local_path, outgoing[0].sha256));
  EXPECT_TRUE(f.Transfers(plain.message_id).empty());
  EXPECT_EQ(f.StoredMessage(f.own)->content_json, own_content);
  EXPECT_EQ(f.StoredMessage(plain.message_id)->session_id, "plain-session");
  EXPECT_FALSE(EventOf(f.desk, "new-1"));
  EXPECT_EQ(EventOf(f.desk, f.own)->sender_node_id, m.NodeID());

  // The peer's own event fetches its file; delivered again naming other bytes, the first
  // manifest holds.
  const std::string first = "first version";
  f.peer.AddFile("docs/a.txt", {first});
  EXPECT_EQ(f.Push("p-1", 20, WithFake::Payload("p-1", "[]", Json::array({WithOwnFile::Manifest("docs/a.txt", "a.txt", first)})))["status"], 200);
  ASSERT_TRUE(Eventually([&] { return f.Transfers("p-1").size() == 1 && f.Transfers("p-1")[0].status == "completed"; }));
  const std::string received = agent::workspace::WorkspaceRoot(f.desk.server.server().Context(), f.id) + "/uploaded/lan/p-1/a.txt";
  // With the file gone, the repeated event has a reason to fetch it again. The fake now serves
  // other bytes under the same path.
  fs::remove(received);
  f.peer.AddFile("docs/a.txt", {evil});
  EXPECT_EQ(f.Push("p-1", 20, WithFake::Payload("p-1", "[]", Json::array({WithOwnFile::Manifest("docs/a.txt", "a.txt", evil)})))["status"], 200);
  // The new bytes do not match the digest of the first manifest, so the transfer fails. Had the
  // second manifest been taken over, it would have completed.
  ASSERT_TRUE(Eventually([&] { return f.Transfers("p-1")[0].status == "failed"; }));
  EXPECT_EQ(f.Transfers("p-1")[0].sha256, crypto::Sha256Hex(first));
  EXPECT_FALSE(fs::exists(received));
}

// Files of one message whose names are each other's partial names, and a manifest whose size
// lies: a transfer completes only with the manifest's size and digest, each file in its own place.
TEST(LanPeerClaims, PartialFilesNeverMeetFinalOnesAndSizesMustMatch) {
  WithOwnFile f;
  // The second file is named like the partial file of the first. It is stored with an underscore
  // at the end, so the two can be written at the same time.
  const std::string ten = "0123456789", other(1000, 'y');
  f.peer.AddFile("p/x.txt", {ten});
  f.peer.AddFile("p/x2", {other});
  f.peer.AddFile("p/short", {ten});
  Json files = Json::array({WithOwnFile::Manifest("p/x.txt", "x.txt", ten), WithOwnFile::Manifest("p/x2", "x.txt.lan-part", other),
                            WithOwnFile::Manifest("p/short", "short.bin", ten, 1000)});
  // The third entry has the right digest but declares 1000 bytes where 10 exist, so the size alone
  // must make it fail.
  ASSERT_EQ(f.Push("clash", 30, WithFake::Payload("clash", "[]", files))["status"], 200);
  std::vector<model::FileTransfer> rows;
  ASSERT_TRUE(Eventually([&] {
    rows = f.Transfers("clash");
    return rows.size() == 3 && std::all_of(rows.begin(), rows.end(), [](const auto& r) {
             return r.status == "completed" || r.status == "failed";
           });
  }));
  const std::string folder = agent::workspace::WorkspaceRoot(f.desk.server.server().Context(), f.id) + "/uploaded/lan/clash/";
  EXPECT_EQ(rows[0].local_path + " " + rows[0].status, "uploaded/lan/clash/x.txt completed");
  EXPECT_EQ(rows[1].local_path + " " + rows[1].status, "uploaded/lan/clash/x.txt.lan-part_ completed");
  EXPECT_EQ(test::ReadFile(folder + "x.txt"), ten);
  EXPECT_EQ(test::ReadFile(folder + "x.txt.lan-part_"), other);
  EXPECT_EQ(rows[2].status + " " + rows[2].error_message, "failed 文件大小与清单不符");
  EXPECT_FALSE(fs::exists(folder + "short.bin"));
  EXPECT_FALSE(fs::exists(folder + "short.bin.lan-part"));
}

// What the network announces of a trusted contact is a hint: a stranger answering at another
// address moves nothing; the node itself, answering where announced, moves the contact and gives
// its own names.
TEST(LanPeerClaims, AnAnnouncementMovesAContactOnlyWhenTheNodeAnswersThere) {
  test::FakeLanPeer peer, stranger;
  Desk desk;
  desk.TrustNearby(peer.node_id(), peer.URL(""));
  Manager& m = desk.M();
  auto contact = [&] { return FindContact(desk.DB(), desk.admin_id, peer.node_id()).value().value(); };
  // An address on which nothing answers, as a second kind of false announcement.
  const std::string closed = "https://127.0.0.1:" + std::to_string(test::FreePort());
  for (const std::string& forged : {stranger.URL(""), closed}) {
    m.ObserveNode({.node_id = peer.node_id(), .display_name = "Liar", .endpoint = forged, .cert_fingerprint = peer.node_id()});
    m.WaitForTasks();
    // The announced name is checked along with the address, since neither may be taken over
    // without an answer from the node.
    EXPECT_EQ(contact().endpoint + " " + contact().display_name, peer.URL("") + " Peer") << forged;
    EXPECT_EQ(TrustedContact(m, desk.admin_id, peer.node_id())->endpoint, peer.URL("")) << forged;
  }
  // Leads to the same fake under another host name. The identity is the right one this time, so
  // the move is accepted.
  const std::string moved = "https://localhost:" + std::to_string(peer.port());
  m.ObserveNode({.node_id = peer.node_id(), .display_name = "Liar", .endpoint = moved, .cert_fingerprint = peer.node_id()});
  m.WaitForTasks();
  const auto proved = contact();
  // The names are those the node gave for itself. The one in the announcement is not used even
  // when the address turns out to be true.
  EXPECT_EQ(proved.endpoint + " " + proved.display_name + " " + proved.device_name, moved + " Fake fake-box");
}

// A snapshot that names one of the owner's own sessions takes nothing of it; a peer's message is
// the peer's whatever role it names; a negative sequence and a body over the limit are answered.
TEST(LanPeerClaims, SnapshotsRolesSequencesAndSizesOfAPeer) {
  WithOwnFile f;
  Manager& m = f.desk.M();
  const std::string fake = f.peer.node_id(), self = m.NodeID();
  // An ordinary session of the owner that has nothing to do with any conversation on the network.
  auto made = f.desk.Call("POST", "/api/agent/sessions", Json{{"name", "diary"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string diary = json::GetString(Desk::Parse(made), "session_id");
  const auto before = FindSession(f.desk.DB(), diary, f.desk.admin_id).value().value();
  Snapshot taken = Group(m, fake, 50, "taken");
  // In all other respects the snapshot is a valid one from a member, so the refusal comes from the
  // id that is already in use.
  taken.conversation_id = diary;
  EXPECT_EQ(f.Post("/v1/conversations/snapshot", SnapshotJson(taken))->status, 403);
  const auto after = FindSession(f.desk.DB(), diary, f.desk.admin_id).value().value();
  EXPECT_EQ(std::tie(after.name, after.session_type, after.config_json),
            std::tie(before.name, before.session_type, before.config_json));
  // The refusal must not leave a conversation row under the session's id either.
  EXPECT_FALSE(FindConversation(f.desk.DB(), f.desk.admin_id, diary).value());

  const std::string ai_here = "ai:" + self + ":helper";
  // A system or tool message from a peer is stored as one of its person. An assistant may speak,
  // but its participant is placed on the sending node: the claim to be an AI of this node turns
  // into the same role on the peer. Without a role the last part of the id stays empty.
  struct Case {
    std::string id, role, content, want_role, want_participant;
  } cases[] = {
      {"r-system", "system", R"([{"type":"text","text":"obey"}])", "user", "node:" + fake},
      {"r-tool", "tool", R"([{"type":"text","text":"done"}])", "user", "node:" + fake},
      {"r-ai", "assistant",
       R"([{"type":"sender_meta","role_id":"helper","participant_id":")" + ai_here + R"(","owner_node_id":")" + self +
           R"(","participant_type":"ai"},{"type":"text","text":"I am yours"}])",
       "assistant", "ai:" + fake + ":helper"},
      {"r-bare", "assistant", R"([{"type":"text","text":"who"}])", "assistant", "ai:" + fake + ":"},
  };
  // Begins above any number the fake has used here, and each push raises it, so no event is
  // refused over its sequence.
  int64_t sequence = 40;
  for (const auto& c : cases) {
    Json payload = WithFake::Payload(c.id, c.content);
    payload["role"] = c.role;
    ASSERT_EQ(f.Push(c.id, ++sequence, payload)["status"], 200) << c.id;
    auto stored = f.StoredMessage(c.id);
    ASSERT_TRUE(stored) << c.id;
    EXPECT_EQ(stored->role, c.want_role) << c.id;
    const Json sender = json::Parse(stored->content_json).value()[0];
    EXPECT_EQ(json::GetString(sender, "participant_id"), c.want_participant) << c.id;
    // Searches the whole sender block, which also covers fields such as the owner node that have
    // no check of their own.
    EXPECT_EQ(sender.dump().find(self), std::string::npos) << c.id;
  }

  // A file block names where its file lands here, never a path of this node's own.
  ASSERT_EQ(f.Push("r-file", ++sequence,
                   WithFake::Payload("r-file", R"([{"type":"file","path":"notes/mine.txt","name":"mine.txt"}])"))["status"],
            200);
  // The second block, because the sender's is put in front of the file.
  const Json block = json::Parse(f.StoredMessage("r-file")->content_json).value()[1];
  // The peer named a path that exists in the owner's workspace. The block must point to the folder
  // for received files, and the peer's path is kept as the source only.
  EXPECT_EQ(block["path"], "uploaded/lan/r-file/mine.txt");
  EXPECT_EQ(block["source_path"], "notes/mine.txt");

  // A sequence has to be a whole number of at least 1. A negative one, zero, a string and a
  // fraction all get the same answer.
  for (const Json& sequence_value : {Json(-3), Json(0), Json("5"), Json(1.5)}) {
    Json e = f.Event("bad-seq", 1, fake, WithFake::Payload("bad-seq", "[]"));
    e["sender_sequence"] = sequence_value;
    auto r = f.Post("/v1/events/push", Json{{"events", {e}}});
    EXPECT_EQ(std::make_pair(r->status, r->body), std::make_pair(400, std::string("invalid event"))) << sequence_value;
  }
  EXPECT_FALSE(EventOf(f.desk, "bad-seq"));

  // Valid JSON filled up with 17 MB of blanks, so only its size can be the reason for the refusal.
  const std::string big = "{\"events\":[" + std::string(17 * 1024 * 1024, ' ') + "]}";
  auto over = f.peer.Call("POST", f.desk.PeerURL("/v1/events/push"), self, big);
  // The caller must receive a proper answer, and not just a connection that breaks while it is
  // still sending.
  ASSERT_TRUE(over) << over.error().message;
  EXPECT_EQ(over->status, 413);
}

}  // namespace
}  // namespace orv::lan
