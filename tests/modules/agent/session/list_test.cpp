/*
 * Checks the session list route by writing rows, asking for the list and comparing its names,
 * fields or raw bytes. Rows come from the fixture's helpers, from the HTTP routes or from plain
 * SQL, and several tests read the list before a change as well, so that the later answer has a
 * kept list to start from. KeptListTest compares patched answers with ones made whole, which it
 * forces by lowering version numbers in the database. ChunkSizes speaks HTTP over a bare socket,
 * because only the wire shows how an answer was cut into chunks.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/session/list_preview.h"
#include "modules/agent/session/session.h"
#include "records_fixture.h"

namespace orv::test {
namespace {

using agent::model::Session;

class SessionListTest : public SessionRoutesTest {
 protected:
  // Asks as the fixture's own user, so sessions added under other_id_ must not turn up in the
  // result.
  Json List() { return Mine("GET", "/api/agent/sessions"); }

  // Keeps the order of the list, so comparing the result with a vector checks both which sessions
  // are listed and where they stand.
  static std::vector<std::string> Names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["name"].get<std::string>());
    return out;
  }

  // The order of calls matters as much as the times given, since a session written later is
  // expected above one written earlier. Both time texts must be ones that Time::Parse accepts,
  // because its result is dereferenced at once.
  Session Named(const std::string& name, const char* activity, bool pinned = false, const char* pinned_at = nullptr) {
    return AddSession(user_id_, [&](Session& s) {
      s.name = name;
      s.last_activity = *Time::Parse(activity);
      s.is_pinned = pinned;
      if (pinned_at) s.pinned_at = *Time::Parse(pinned_at);
    });
  }
};

TEST_F(SessionListTest, EmptyForAUserWithoutSessions) {
  // The database does hold a session, but another user's, so the empty array also shows that the
  // list is filtered by user.
  AddSession(other_id_);
  EXPECT_EQ(List(), Json::array());
}

// Pinned first, most recently pinned first, then most recently active first: in the order the
// sessions were pinned and written, whatever times the writes stamped.
TEST_F(SessionListTest, PinnedFirstThenMostRecentlyActive) {
  // These two are kept in variables because their session_type is changed further down. That
  // change comes after the other writes, yet both are expected at the bottom, so a write to
  // session_type must not count as activity.
  Session null_type = Named("null-type", "2022-01-01T00:00:00Z");
  Session empty_type = Named("empty-type", "2023-01-01T00:00:00Z");
  Named("old", "2024-01-01T00:00:00Z");
  // Two equal times leave only the order of writing to decide: the second one written is expected
  // above the first.
  Named("same-activity-first", "2024-02-01T00:00:00Z");
  Named("same-activity-second", "2024-02-01T00:00:00Z");
  Named("new", "2024-03-01T00:00:00Z");
  // Written after "new" by a clock that had stepped back an hour.
  Named("after-a-step-back", "2024-02-29T23:00:00Z");
  // Its pin time, 10 January, is later than the 9 January of "pinned-late", yet it is expected
  // below it because it was written first. Sorting by pinned_at would turn the two round.
  Named("pinned-early", "2024-05-01T00:00:00Z", true, "2024-01-10T05:00:00Z");
  // Pinned after "pinned-early" by a clock that had stepped back a day.
  Named("pinned-late", "2024-01-02T00:00:00Z", true, "2024-01-09T05:00:00Z");
  // Has the newest activity and is written last, so it would lead the unpinned sessions if flow
  // sessions were listed. The expected names leave it out.
  Session flow = Named("flow", "2025-01-01T00:00:00Z");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = 'flow' WHERE id = ?", {db::V(flow.id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = '' WHERE id = ?", {db::V(empty_type.id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET session_type = NULL WHERE id = ?", {db::V(null_type.id)}));
  AddSession(other_id_, [](Session& s) { s.name = "theirs"; });

  Json list = List();
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"pinned-late", "pinned-early", "after-a-step-back", "new", "same-activity-second",
                                      "same-activity-first", "old", "empty-type", "null-type"}));
  EXPECT_EQ(list[2]["last_activity"], "2024-02-29T23:00:00Z");  // shown as written
  // Entries 7 and 8 are "empty-type" and "null-type": an empty and a NULL session_type are both
  // listed and both given out as "ai".
  EXPECT_EQ(list[7]["type"], "ai");
  EXPECT_EQ(list[8]["type"], "ai");
}

// A session written after the clock stepped back lists above one written before the step, in the
// list made whole and in the list brought up to date from the changes alike; a pin alone, and the
// delete of a message that sets its last activity back, leave a session where it stood; a pin
// made after the step lists above one made before it.
TEST_F(SessionListTest, AStepBackOfTheClockDoesNotReorderTheList) {
  const Time now = Time::Now();
  // Kept as text because it serves three times: to write the row, to check that the answer shows
  // the same digits, and to set a pin time below.
  const std::string hour_ahead = Time{now.instant + std::chrono::hours(1), 0}.RFC3339Nano();
  Session behind = Named("behind", "2020-01-01T00:00:00Z");
  Session ahead = Named("ahead", hour_ahead.c_str());  // written while the clock stood an hour ahead
  // This first read also leaves a kept list behind, so the reads after it can be answered by
  // bringing that list up to date.
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"ahead", "behind"}));

  // The name does not change, but the write still counts as activity. "behind" moves to the top
  // although its new time is about an hour earlier than the one "ahead" carries.
  Mine("PUT", SessionPath(behind.session_id), Json{{"name", "behind"}});  // stamps the true time
  Json list = List();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"behind", "ahead"}));
  EXPECT_EQ(list[1]["last_activity"], hour_ahead);

  // Pinning and unpinning are two writes to "ahead", made after the last write to "behind". If
  // either counted as activity, "ahead" would now be first.
  Mine("PUT", SessionPath(ahead.session_id), Json{{"is_pinned", true}});
  Mine("PUT", SessionPath(ahead.session_id), Json{{"is_pinned", false}});
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"behind", "ahead"}));

  // The message is there to be deleted again below. The rename that follows puts "ahead" on top,
  // so a delete wrongly taken for new activity would lift "behind" back over it.
  auto message = AddMessage(behind.session_id, "user", R"([{"type":"text","text":"hi"}])");
  Mine("PUT", SessionPath(ahead.session_id), Json{{"name", "ahead"}});
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"ahead", "behind"}));
  Mine("DELETE", SessionPath(behind.session_id) + "/messages/" + message.message_id);
  // Clears the session that already stands first, so the check below would notice if the clear
  // moved it down.
  Mine("POST", SessionPath(ahead.session_id) + "/clear");
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"ahead", "behind"}));

  // Pins likewise: one pinned while the clock stood an hour ahead, then one pinned now.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET is_pinned = 1, pinned_at = ? WHERE id = ?",
                        {db::V(Time::Parse(hour_ahead)->DBText()), db::V(ahead.id)}));
  // The pin time stamped here is about an hour earlier than the one just set on "ahead", and still
  // this later pin has to be listed first.
  Mine("PUT", SessionPath(behind.session_id), Json{{"is_pinned", true}});
  EXPECT_EQ(Names(List()), (std::vector<std::string>{"behind", "ahead"}));
}

TEST_F(SessionListTest, SessionJsonAndAnEmptyPreview) {
  // The spaces around the participant's name are deliberate: " N " must come out as "N".
  AddSession(user_id_, [](Session& s) {
    s.config_json = R"({"group_participants":[{"role_id":"r","name":" N "}],"group_avatar_url":"/g.png",
                        "chat_with":{"node":"x"}})";
  });
  // A config that cannot be parsed must not spoil the list. The entry is still given, with an
  // empty object as its config.
  AddSession(user_id_, [](Session& s) { s.config_json = "not json"; });
  Json list = List();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    // A session without messages has an empty string as its preview, whereas the unset fields
    // below are null.
    EXPECT_EQ(s["last_message"], "");
    EXPECT_EQ(s["system_prompt"], nullptr);
    EXPECT_EQ(s["role_id"], nullptr);
    EXPECT_EQ(s["is_pinned"], false);
    EXPECT_EQ(s["pinned_at"], nullptr);
  }
  // The test does not rely on the order of the two sessions. It finds the group by a key that only
  // its config has, and takes the other element as the broken one by comparing addresses, which
  // works because both references point into the same list.
  const Json& group = list[0]["config"].contains("chat_with") ? list[0] : list[1];
  const Json& broken = &group == &list[0] ? list[1] : list[0];
  EXPECT_EQ(group["group_avatar_url"], "/g.png");
  // The value is found at the top level of the entry as well as inside config, where the lookup
  // above found the key.
  EXPECT_EQ(group["chat_with"], Json({{"node", "x"}}));
  ASSERT_EQ(group["group_participants"].size(), 1u);
  EXPECT_EQ(group["group_participants"][0]["name"], "N");
  EXPECT_EQ(broken["config"], Json::object());
  EXPECT_EQ(broken["group_participants"], Json::array());
  EXPECT_EQ(broken["group_avatar_url"], nullptr);
  // Without a value this key is left out altogether, unlike group_avatar_url, which is present and
  // null.
  EXPECT_FALSE(broken.contains("chat_with"));
}

TEST_F(SessionListTest, PreviewOfTheLastMessage) {
  struct Case {
    const char* role;
    const char* content;
    const char* want;
  };
  // Text wins over thinking and tool blocks, even when it comes last. Without text, a file label
  // wins over thinking, and thinking over a tool call. For a tool, tool_name is used before name,
  // but only if it is a string: the value 5 falls through to "other". Error blocks count as text,
  // so "a" and "b" join to "a b" and the image beside them is not mentioned. When nothing can be
  // shown, the role decides the label.
  const Case cases[] = {
      {"assistant",
       R"([{"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"grep"},{"type":"text","text":"**done**"}])",
       "done"},
      {"assistant", R"([{"type":"thinking","thinking":"hm"},{"type":"tool_use","name":"grep"}])", "思考过程"},
      {"assistant", R"([{"type":"tool_result","content":"x"}])", "工具执行完成"},
      {"assistant", R"([{"type":"tool_call","tool_name":"read","name":"other"}])", "调用工具：read"},
      {"assistant", R"([{"type":"tool_use","tool_name":5,"name":"other"}])", "调用工具：other"},
      {"assistant", R"([{"type":"tool_use"}])", "调用工具"},
      {"assistant", "[]", "助手消息"},
      {"system", "[]", "系统消息"},
      {"user", "not json", "消息"},
      {"user", R"(["text", 3, {"type":"text","text":"  "}, {"type":"unknown","text":"x"}])", "消息"},
      {"user", R"([{"type":"text","text":"# Head\n\n- one\n- [link](http://x) | word"}])", "Head one link word"},
      {"user", R"([{"type":"text","text":"a"},{"type":"error","text":"b"},{"type":"file","mime_type":"image/png"}])",
       "a b"},
      {"user", R"([{"type":"sender_meta","name":"x"},{"type":"file","mime_type":"image/png","name":"p.png"},
                   {"type":"thinking"}])",
       "图片：p.png"},
  };
  // Keyed by session id, because the list does not come back in the order of the cases.
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    Session s = AddSession(user_id_);
    // An older message with text of its own, so a preview taken from the wrong message shows up as
    // "older".
    AddMessage(s.session_id, "user", R"([{"type":"text","text":"older"}])");
    AddMessage(s.session_id, c.role, c.content);
    want[s.session_id] = c.want;
  }
  Session later = AddSession(user_id_);
  AddMessage(later.session_id, "user", R"([{"type":"text","text":"first"}])");
  AddMessage(later.session_id, "assistant", R"([{"type":"text","text":"second"}])");
  // The newest message is the one stored last, whatever its times say.
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET created_at = '2000-01-01 00:00:00+00:00' WHERE session_id = ? AND role = 'assistant'",
                        {db::V(later.session_id)}));
  want[later.session_id] = "second";

  Json list = List();
  // The sizes are compared first because the map lookup below would quietly add an empty string
  // for an id it does not know.
  ASSERT_EQ(list.size(), want.size());
  for (const auto& s : list) EXPECT_EQ(s["last_message"], want[s["session_id"].get<std::string>()]) << s["session_id"];
}

TEST_F(SessionListTest, APreviewIsTheHeadOfLongTextsMadePlain) {
  const size_t n = agent::session::kPreviewCharacters;
  // Builds the content through the JSON writer, so texts of any length or script are quoted
  // correctly.
  auto text_blocks = [](const std::vector<std::string>& texts) {
    Json blocks = Json::array();
    for (const auto& t : texts) blocks.push_back({{"type", "text"}, {"text", t}});
    return json::Dump(blocks);
  };
  std::string long_chinese;
  // 420 * 1024 / 3 is 143360 characters of three bytes each, 430080 bytes in all. The expected
  // preview is cut at n * 3 bytes, so a limit counted in bytes would give a third of it and fail.
  for (size_t i = 0; i < 420 * 1024 / 3; ++i) long_chinese += "字";
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::string want;
  };
  // In the second case the first n characters are the two opening stars and the n - 2 letters. The
  // closing stars fall outside the cut, and the opening ones must vanish even though they have
  // lost their partner.
  const std::vector<Case> cases = {
      {"a 420 KB text, characters of three bytes", {long_chinese}, long_chinese.substr(0, n * 3)},
      // The cut comes first: what is left of the emphasis marks goes with the Markdown.
      {"Markdown at the cut", {"**" + std::string(n - 2, 'a') + "** and more"}, std::string(n - 2, 'a')},
      {"many texts fill one preview", std::vector<std::string>(5000, std::string(30, 'b')),
       [&] {
         // Texts are joined by one space, so each adds 31 characters. The loop stops as soon as n
         // is reached, and the rest is cut off.
         std::string joined;
         while (joined.size() < n) joined += std::string(30, 'b') + " ";
         return joined.substr(0, n);
       }()},
  };
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    Session s = AddSession(user_id_);
    AddMessage(s.session_id, "assistant", text_blocks(c.texts));
    want[s.session_id] = c.want;
  }
  auto r = Call("GET", "/api/agent/sessions", user_);
  ASSERT_EQ(r.status, 200);
  // The stored texts come to more than 500 KB, so an answer under 16384 bytes shows that only the
  // heads are sent.
  EXPECT_LT(r.body.size(), 16 * 1024u);
  for (const auto& s : Parse(r)) EXPECT_EQ(s["last_message"], want[s["session_id"].get<std::string>()]) << s["name"];
}

// The list is written straight from the rows; each entry must be, byte for byte, the session's
// own JSON with its preview after it.
TEST_F(SessionListTest, EntriesAreTheSessionJsonWithThePreview) {
  // The name holds characters that JSON writers may escape in different ways: angle brackets, an
  // ampersand, quotes and U+2028. Comparing bytes fails if the list's writer and json::Dump
  // disagree on one of them. The pin time adds a fraction and an offset other than UTC.
  Session full = AddSession(user_id_, [](Session& s) {
    s.name = "<b>&\"名字\"\u2028";
    s.system_prompt = "prompt";
    s.role_id = "r1";
    s.role_name = "角色";
    s.role_avatar_url = "/a.png";
    s.role_color = "#fff";
    s.message_count = 7;
    s.unread_count = 2;
    s.total_cost = 1.25;
    s.is_pinned = true;
    s.pinned_at = *Time::Parse("2024-02-03T04:05:06.789+08:00");
    s.is_primary = true;
    s.last_activity = *Time::Parse("2024-02-03T04:05:06.5Z");
    s.config_json = R"({"z":1,"group_participants":[{"role_id":"r","name":"N","extra":"<x>"}],"chat_with":{"a":[1,2]}})";
  });
  AddMessage(full.session_id, "assistant", R"([{"type":"text","text":"**粗** <tag> & done"}])");
  // Valid JSON but not an object, which is a different case from text that cannot be parsed.
  Session zero_times = AddSession(user_id_, [](Session& s) { s.config_json = "[1]"; });
  // Year 1 and a NULL type are set by SQL after the insert, so the row holds exactly these values
  // when the list reads it.
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET last_activity = '0001-01-01 00:00:00+00:00', session_type = NULL "
                        "WHERE id = ?",
                        {db::V(zero_times.id)}));
  Session plain = AddSession(user_id_, [](Session& s) { s.config_json = ""; });  // written last

  std::string want = "[";
  // The order expected in the answer: "full" is pinned, and "plain" was written after
  // "zero_times".
  for (const Session* s : {&full, &plain, &zero_times}) {
    // Built from the row as stored rather than from the struct in memory, so both sides start from
    // the same database values.
    Json j = agent::session::SessionResponse(Stored(s->session_id));
    j["last_message"] = s == &full ? agent::session::MessagePreview("assistant", R"([{"type":"text","text":"**粗** <tag> & done"}])")
                                   : std::string();
    // A size above 1 means that an entry already follows the opening bracket, so a comma is due.
    if (want.size() > 1) want += ",";
    want += json::Dump(j);
  }
  // The answer ends with a line break after the closing bracket, which a comparison of bytes must
  // include.
  want += "]\n";
  auto r = Call("GET", "/api/agent/sessions", user_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, want);
}

// What the list keeps between answers is found by the text it was made from: a message or a
// config changed in place shows at once.
TEST_F(SessionListTest, ChangedMessagesAndConfigsShowAtOnce) {
  Session s = AddSession(user_id_, [](Session& x) { x.config_json = R"({"group_avatar_url":"/one.png"})"; });
  AddMessage(s.session_id, "user", R"([{"type":"text","text":"before"}])");
  // Has to come before the updates: it makes the list keep the old preview and the old config,
  // which the second read must then not show.
  Json first = List();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["last_message"], "before");
  EXPECT_EQ(first[0]["group_avatar_url"], "/one.png");

  // Plain SQL goes past the routes, so no route handler can announce the change to the list.
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET content_json = ? WHERE session_id = ?",
                        {db::V(R"([{"type":"text","text":"after"}])"), db::V(s.session_id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET config_json = ? WHERE id = ?",
                        {db::V(R"({"group_avatar_url":"/two.png"})"), db::V(s.id)}));
  Json second = List();
  EXPECT_EQ(second[0]["last_message"], "after");
  EXPECT_EQ(second[0]["group_avatar_url"], "/two.png");
  // The same content under another role gives that role's own preview.
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET content_json = '[]', role = 'system' WHERE session_id = ?",
                        {db::V(s.session_id)}));
  EXPECT_EQ(List()[0]["last_message"], "系统消息");
  // Only the role changes here while the content stays "[]", so a preview remembered by content
  // alone would still show the system label.
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET role = 'assistant' WHERE session_id = ?", {db::V(s.session_id)}));
  EXPECT_EQ(List()[0]["last_message"], "助手消息");
}

// The list given again from the last answer still shows every change at once, also one that
// keeps every length (a rename, a message edited in place), and another user's list is their own.
TEST_F(SessionListTest, ChangesOfTheSameLengthShow) {
  // "alpha" and "gamma" have five letters each, and "one" and "two" three, so the changed list is
  // as long as the old one and a check of lengths alone would miss the change.
  Session s = AddSession(user_id_, [](Session& x) { x.name = "alpha"; });
  AddMessage(s.session_id, "user", R"([{"type":"text","text":"one"}])");
  ASSERT_EQ(List()[0]["name"], "alpha");
  ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET name = 'gamma' WHERE id = ?", {db::V(s.id)}));
  ASSERT_TRUE(DB().Exec("UPDATE agent_messages SET content_json = ? WHERE session_id = ?",
                        {db::V(R"([{"type":"text","text":"two"}])"), db::V(s.session_id)}));
  Json list = List();
  EXPECT_EQ(list[0]["name"], "gamma");
  EXPECT_EQ(list[0]["last_message"], "two");
  // Nothing was written since the last read, so this answer has to equal it.
  EXPECT_EQ(List(), list);
  AddSession(other_id_, [](Session& x) { x.name = "theirs"; });
  // A write for another user must leave this user's list as it was.
  EXPECT_EQ(List(), list);
  Json theirs = Parse(Call("GET", "/api/agent/sessions", other_));
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["name"], "theirs");
}

// A list longer than one written piece arrives whole and in order.
TEST_F(SessionListTest, LongListsArriveWholeAndInOrder) {
  constexpr int kCount = 700;
  // A failed insert returns its error from the transaction, and the assertion after it stops the
  // test before a short list is compared.
  auto done = DB().Transaction([&](db::Tx& tx) -> Result<> {
    for (int i = 0; i < kCount; ++i) {
      auto ok = tx.Insert(
          "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, "
          "runtime, name, max_turns, config_json, last_activity) VALUES (?, ?, ?, ?, ?, 'ai', 'zede', ?, 2000, '{}', ?)",
          {db::V("2026-01-01 00:00:00+00:00"), db::V("2026-01-01 00:00:00+00:00"), db::V("long-" + std::to_string(i)),
           db::V("long-dir-" + std::to_string(i)), db::V(user_id_), db::V("session " + std::to_string(i)),
           db::V(Time::FromUnix(1'700'000'000 + i).DBText())});
      if (!ok) return Fail(ok.error());
    }
    return {};
  });
  ASSERT_TRUE(done);
  auto r = Call("GET", "/api/agent/sessions", user_);
  ASSERT_EQ(r.status, 200);
  // Makes sure the list is longer than 262144 bytes. With 700 sessions that takes about 375 bytes
  // an entry, so a much smaller entry would call for a higher kCount.
  ASSERT_GT(r.body.size(), size_t{256 << 10});
  Json list = Parse(r);
  ASSERT_EQ(list.size(), size_t{kCount});
  // Both the times and the writes go upwards with i, so the list runs backwards: entry 0 is
  // "session 699" and entry 699 is "session 0".
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(list[i]["name"], "session " + std::to_string(kCount - 1 - i)) << i;
  EXPECT_EQ(Call("GET", "/api/agent/sessions", user_).body, r.body);  // given again whole
}

// The sizes of the chunks of a chunked answer to GET path, as they come off the wire; empty
// when the answer is not chunked.
std::vector<size_t> ChunkSizes(int port, const std::string& token, const std::string& path) {
  // A bare socket is used because Call gives back only the joined body, in which the bounds of the
  // chunks are lost.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty result returned, which the caller's own assertion then stops on.
    ADD_FAILURE() << "no connection";
    return {};
  }
  // "Connection: close" makes the server end the connection after the answer. The reading loop
  // below depends on it, since it runs until recv reports the end.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[1 << 16];
  // What one recv returns has nothing to do with the bounds of the chunks, so the whole answer is
  // collected before it is taken apart. The loop ends on 0, when the server has closed, and on an
  // error.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const size_t head_end = answer.find("\r\n\r\n");
  // Looks for the word only in the header, so a body that happens to contain it does not count.
  if (head_end == std::string::npos || answer.substr(0, head_end).find("chunked") == std::string::npos) return {};
  std::vector<size_t> sizes;
  for (size_t at_byte = head_end + 4; at_byte < answer.size();) {
    const size_t line_end = answer.find("\r\n", at_byte);
    if (line_end == std::string::npos) break;
    // The size line is hexadecimal: "1a" means 26 bytes.
    const size_t size = std::stoul(answer.substr(at_byte, line_end - at_byte), nullptr, 16);
    if (size == 0) break;
    sizes.push_back(size);
    // Steps over the line break after the size, the data and the line break after the data. With
    // the size line "1a" at byte 100, line_end is 102, the data fills bytes 104 to 129, and the
    // next size line starts at 102 + 2 + 26 + 2 = 132.
    at_byte = line_end + 2 + size + 2;
  }
  return sizes;
}

// A long list, made whole, given again or brought up to date after a change, goes out in
// pieces: the answer never holds a second copy of the whole list beside the kept one.
TEST_F(SessionListTest, ALongListGoesOutInPiecesHoweverItIsMade) {
  constexpr int kCount = 6000;
  auto done = DB().Transaction([&](db::Tx& tx) -> Result<> {
    for (int i = 0; i < kCount; ++i) {
      auto ok = tx.Insert(
          "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, session_type, "
          "runtime, name, max_turns, config_json, last_activity) VALUES (?, ?, ?, ?, ?, 'ai', 'zede', ?, 2000, '{}', ?)",
          {db::V("2026-01-01 00:00:00+00:00"), db::V("2026-01-01 00:00:00+00:00"), db::V("p-" + std::to_string(i)),
           db::V("p-dir-" + std::to_string(i)), db::V(user_id_), db::V("session " + std::to_string(i)),
           db::V(Time::FromUnix(1'700'000'000 + i).DBText())});
      if (!ok) return Fail(ok.error());
    }
    return {};
  });
  ASSERT_TRUE(done);
  // What the answer may hold before it starts streaming, and one piece more.
  constexpr size_t kMostPerChunk = (1u << 20) + (256u << 10);
  auto chunks = [&] { return ChunkSizes(server_.port(), user_, "/api/agent/sessions"); };
  // The order matters: the first step finds no kept list for this user, the second finds one with
  // nothing changed since, and the third finds one row of 6000 changed.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"made whole", [] {}},
      {"given again", [] {}},
      {"after a change", [&] { ASSERT_TRUE(DB().Exec("UPDATE agent_sessions SET name = 'renamed' WHERE session_id = 'p-7'")); }},
  };
  for (const auto& [step, before] : steps) {
    before();
    const auto sizes = chunks();
    // Must stop the test here, because max_element below is dereferenced and needs at least one
    // size. It also catches a failed connection.
    ASSERT_FALSE(sizes.empty()) << step << ": not sent in chunks";
    size_t total = 0;
    for (size_t n : sizes) total += n;
    // kMostPerChunk is 1310720 bytes, so the list must exceed 2621440. It then cannot fit into two
    // chunks of the greatest size, and the limit below is truly put to the test.
    EXPECT_GT(total, 2 * kMostPerChunk) << step;
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), kMostPerChunk) << step;
  }
}

// After each change the list is brought up to date from the one kept before, reading again only
// the sessions that changed. It must equal, byte for byte, the list made whole from the same rows.
class KeptListTest : public SessionListTest {
 protected:
  // Returns the text unparsed, because the tests compare bytes and parsing would hide differences
  // in spacing or key order.
  std::string Body(const std::string& token) {
    auto r = Call("GET", "/api/agent/sessions", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // The list made whole: the user's list numbers put back below the kept list's, as a database
  // put back from a copy would have them.
  std::string MadeWhole(int64_t user_id) {
    // Both tables are lowered by the same amount, so the versions in one still match those in the
    // other. The shift can be repeated within a test, as each call lowers them further.
    for (const char* table : {"agent_session_list_versions", "agent_session_list_changes"})
      EXPECT_TRUE(DB().Exec(std::string("UPDATE ") + table + " SET version = version - 1000000 WHERE user_id = ?",
                            {db::V(user_id)}));
    return Body(user_id == user_id_ ? user_ : other_);
  }
  // An assertion in a helper leaves only the helper, so after a failed write the calling test goes
  // on.
  void Exec(const std::string& sql, db::Args args = {}) { ASSERT_TRUE(DB().Exec(sql, args)) << sql; }
};

TEST_F(KeptListTest, AListBroughtUpToDateEqualsOneMadeWhole) {
  std::vector<Session> s;
  // A write that sets columns of the i-th session.
  auto set = [&](int i, std::string columns) {
    // The returned function runs after set has ended, so i and columns are copied into it;
    // references to them would dangle. The session's id is looked up only when the write runs.
    return [&, i, columns] { Exec("UPDATE agent_sessions SET " + columns + " WHERE id = ?", {db::V(s[i].id)}); };
  };
  for (int i = 0; i < 12; ++i) {
    // Sessions 0, 3, 6 and 9 share one time, and the others lie i minutes after 1 January, so
    // session 7 stands at 00:07. The list therefore has both ties and distinct times.
    s.push_back(Named("s" + std::to_string(i), i % 3 == 0 ? "2024-02-01T00:00:00Z" : "2024-01-01T00:00:00Z"));
    // SQLite's datetime() writes the time back without an offset, so rows with and without one
    // stand side by side in the table.
    Exec("UPDATE agent_sessions SET last_activity = datetime(last_activity, ?) WHERE id = ?",
         {db::V("+" + std::to_string(i % 3 == 0 ? 0 : i) + " minutes"), db::V(s[i].id)});
    AddMessage(s[i].session_id, "user", R"([{"type":"text","text":"m)" + std::to_string(i) + R"("}])");
  }
  set(5, "is_pinned = 1, pinned_at = '2024-03-01 00:00:00+00:00'")();
  Session flow = Named("flow", "2024-06-01T00:00:00Z");
  Exec("UPDATE agent_sessions SET session_type = 'flow' WHERE id = ?", {db::V(flow.id)});
  // Compares the two ways once before any step, so that a later difference can be put down to the
  // step that caused it.
  ASSERT_EQ(Body(user_), MadeWhole(user_id_));

  struct Step {
    const char* what;
    std::function<void()> write;
  };
  // The steps build on one another and must keep their order: session 5 is unpinned after being
  // pinned above, the flow session comes back into view, and session 6 is not written again once
  // deleted. In the step with another offset, 07:00 at +08:00 is 23:00 UTC on the day before, so
  // its text sorts after midnight of 1 February while its instant lies before it.
  const std::vector<Step> steps = {
      {"a new message", [&] { AddMessage(s[7].session_id, "assistant", R"([{"type":"text","text":"new"}])"); }},
      {"the newest message edited",
       [&] {
         Exec("UPDATE agent_messages SET content_json = '[]', role = 'system' WHERE session_id = ?",
              {db::V(s[2].session_id)});
       }},
      {"the newest message deleted",
       [&] { Exec("DELETE FROM agent_messages WHERE session_id = ?", {db::V(s[4].session_id)}); }},
      {"moved to the top", set(1, "last_activity = '2025-01-01 00:00:00+00:00'")},
      {"moved to the bottom", set(9, "last_activity = '2020-01-01 00:00:00+00:00'")},
      {"the same time as others, placed by id", set(8, "last_activity = '2024-02-01 00:00:00+00:00'")},
      {"a time written in another offset, placed by its instant",
       set(2, "last_activity = '2024-02-01 07:00:00+08:00'")},
      {"pinned", set(10, "is_pinned = 1, pinned_at = '2024-04-01 00:00:00+00:00'")},
      {"unpinned", set(5, "is_pinned = 0, pinned_at = NULL")},
      {"renamed to a longer name", set(3, "name = 'a much longer name than before'")},
      {"deleted", [&] { Exec("DELETE FROM agent_sessions WHERE id = ?", {db::V(s[6].id)}); }},
      {"made", [&] { Named("fresh", "2024-02-01T00:00:00Z"); }},
      {"turned into a flow session", set(11, "session_type = 'flow'")},
      {"a flow session turned back",
       [&] { Exec("UPDATE agent_sessions SET session_type = 'ai' WHERE id = ?", {db::V(flow.id)}); }},
      {"handed to another user", set(0, "user_id = " + std::to_string(other_id_))},
      {"several changes listed one by one",
       [&] {
         // Reading the list after each write makes it take up three changes one after another
         // instead of all at once. The names differ because datetime('now') counts in whole
         // seconds and may give the same time three times.
         for (int i : {1, 3, 7}) {
           Exec("UPDATE agent_sessions SET last_activity = datetime('now'), name = ? WHERE id = ?",
                {db::V("again " + std::to_string(i)), db::V(s[i].id)});
           Body(user_);
         }
       }},
      {"more changes than are patched",
       [&] {
         // One transaction with no read in between, so the next request meets 1100 changes
         // together.
         auto done = DB().Transaction([&](db::Tx& tx) -> Result<> {
           for (int i = 0; i < 1100; ++i) {
             auto ok = tx.Insert(
                 "INSERT INTO agent_sessions (created_at, updated_at, session_id, workspace_dir, user_id, "
                 "session_type, "
                 "runtime, name, max_turns, config_json, last_activity) VALUES (?, ?, ?, ?, ?, 'ai', 'zede', 'bulk', "
                 "2000, '{}', ?)",
                 {db::V("2026-01-01 00:00:00+00:00"), db::V("2026-01-01 00:00:00+00:00"),
                  db::V("bulk-" + std::to_string(i)), db::V("bulk-dir-" + std::to_string(i)), db::V(user_id_),
                  db::V(Time::FromUnix(1'600'000'000 + i).DBText())});
             if (!ok) return Fail(ok.error());
           }
           return {};
         });
         ASSERT_TRUE(done);
       }},
      {"one change after the bulk",
       [&] { Exec("UPDATE agent_sessions SET name = 'last' WHERE id = ?", {db::V(s[2].id)}); }},
  };
  std::string theirs = Body(other_);
  for (const auto& step : steps) {
    // Each step has to change what this user sees. Without that check, a step that did nothing
    // would pass the comparison with the list made whole.
    const std::string before = Body(user_);
    step.write();
    // Must be read before MadeWhole runs, which lowers the version numbers and replaces the kept
    // list this answer is patched from.
    const std::string patched = Body(user_);
    EXPECT_NE(patched, before) << step.what;
    EXPECT_EQ(patched, MadeWhole(user_id_)) << step.what;
    EXPECT_EQ(Body(other_), MadeWhole(other_id_)) << step.what;
  }
  // The other user's list, kept from before, took in the session handed over.
  EXPECT_NE(Body(other_), theirs);
  // Session 0 is the only one the other user ever gets, so it is the first entry.
  EXPECT_EQ(Parse(Call("GET", "/api/agent/sessions", other_))[0]["name"], "s0");
}

TEST_F(SessionListTest, ModelContextNeedsNoSignIn) {
  // The empty token stands for a request without sign-in. This path lies below that of the list,
  // which answers the same request with 401.
  auto r = Call("GET", "/api/agent/sessions/model-context", "");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Parse(r);
  // Compares the key names alone, in sorted order; the values are checked separately below for two
  // of them.
  EXPECT_TRUE(json::SortedKeys(body) == json::SortedKeys(agent::modelcatalog::CapabilitiesResponse()));
  EXPECT_EQ(body["default_auto_compact_threshold_tokens"], 270000);
  EXPECT_FALSE(body["models"].empty());
}

TEST_F(SessionListTest, ListNeedsSignIn) {
  EXPECT_EQ(Call("GET", "/api/agent/sessions", "").status, 401);
}

}  // namespace
}  // namespace orv::test
