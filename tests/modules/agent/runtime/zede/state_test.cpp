/*
 * Checks how an agent session's runtime_state, a JSON object kept as text in the session row, is
 * decoded, merged, saved and used to carry a one-time interruption marker. Two tests call
 * DecodeObject and MergeObject on plain values; the others insert a row with chosen text, run
 * SaveRuntimeState, MarkInterrupted or ConsumeInterrupted on it, and read the row back. Marking
 * and consuming share the "interruption" key, and a patch to one key must leave its neighbours as
 * they were, even with several threads writing the same row.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/json_text.h"
#include "modules/agent/runtime/zede/state.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"

namespace orv::agent::zede {
namespace {

using test::J;

TEST(RuntimeStateJson, DecodeObjectNeverFails) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Blank text, malformed text and valid JSON that is not an object all come out as an empty
  // object, so callers need no error path. The last row gives b before a and expects a first,
  // although the test itself does no sorting.
  for (const Case& c : std::vector<Case>{
           {"", "{}"},
           {"   ", "{}"},
           {"null", "{}"},
           {"not json", "{}"},
           {"[1,2]", "{}"},
           {"\"text\"", "{}"},
           {"{\"b\":1,\"a\":{\"c\":[1]}}", "{\"a\":{\"c\":[1]},\"b\":1}"},
       }) {
    EXPECT_EQ(json::Dump(DecodeObject(c.text)), c.want) << "text: " << c.text;
  }
}

TEST(RuntimeStateJson, MergeObjectDeepMergesObjectsAndReplacesEverythingElse) {
  struct Case {
    std::string target, patch, want;
  };
  // In the second row the merge walks down a and then b, changes d from 2 to 3 and leaves c at 1,
  // because the patch never mentions it.
  for (const Case& c : std::vector<Case>{
           // objects merge key by key, at every depth
           {R"({"context":{"will_compact":true},"acp":{"id":"x"}})", R"({"context":{"estimated_tokens":5}})",
            R"({"acp":{"id":"x"},"context":{"estimated_tokens":5,"will_compact":true}})"},
           {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3}}})", R"({"a":{"b":{"c":1,"d":3}}})"},
           // a non-object replaces an object, an object replaces a non-object
           {R"({"compact":{"summary":"x"}})", R"({"compact":1})", R"({"compact":1})"},
           {R"({"compact":1})", R"({"compact":{"summary":"x"}})", R"({"compact":{"summary":"x"}})"},
           // lists and nulls are values, not merged
           {R"({"l":[1,2]})", R"({"l":[3]})", R"({"l":[3]})"},
           {R"({"k":{"a":1}})", R"({"k":null})", R"({"k":null})"},
           {R"({})", R"({})", R"({})"},
       }) {
    // MergeObject changes its first argument in place, so each case needs its own mutable copy.
    // Sorting the keys before the dump keeps insertion order out of the comparison.
    Json target = J(c.target);
    MergeObject(target, J(c.patch));
    EXPECT_EQ(json::Dump(json::SortedKeys(target)), c.want) << c.target << " + " << c.patch;
  }
}

class RuntimeState : public test::SeededDBTest {
 protected:

  // Returns void because ASSERT_TRUE needs that. A failed insert leaves only this helper, and the
  // calling test carries on.
  void AddSession(const std::string& id, const std::string& runtime_state) {
    model::Session s;
    s.session_id = id;
    s.user_id = 1;
    s.name = "n";
    s.runtime_state = runtime_state;
    ASSERT_TRUE(model::InsertSession(*db_, s));
  }
  model::Session Load(const std::string& id) {
    auto s = db::Query(*db_, model::SessionModel()).Where("session_id = ?", {db::V(id)}).First();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing row is recorded
    // as a failure and a default Session is returned instead of dereferencing an empty result.
    EXPECT_TRUE(s);
    return s.value_or(model::Session{});
  }
  Json StoredState(const std::string& id) { return J(Load(id).runtime_state); }

};

TEST_F(RuntimeState, SaveMergesIntoTheStoredObject) {
  struct Case {
    std::string stored, patch, want;
  };
  // The last three rows start from text that is not an object. It counts as empty, so the patch
  // becomes the whole stored state instead of the save failing.
  const std::vector<Case> cases = {
      {R"({"context":{"will_compact":true},"acp":{"session":"s1"}})", R"({"context":{"estimated_tokens":5}})",
       R"({"acp":{"session":"s1"},"context":{"estimated_tokens":5,"will_compact":true}})"},
      {R"({"compact":{"summary":"x"},"model":"m"})", R"({"compact":1})", R"({"compact":1,"model":"m"})"},
      {"", R"({"model":"m1"})", R"({"model":"m1"})"},
      {"not json at all", R"({"model":"m1"})", R"({"model":"m1"})"},
      {"[1,2,3]", R"({"context":{"a":1}})", R"({"context":{"a":1}})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "save-" + std::to_string(i);
    AddSession(id, cases[i].stored);
    ASSERT_TRUE(SaveRuntimeState(*db_, id, J(cases[i].patch)));
    EXPECT_EQ(json::Dump(StoredState(id)), cases[i].want) << "stored: " << cases[i].stored;
  }
}

TEST_F(RuntimeState, MissingSessionChangesNothing) {
  auto saved = SaveRuntimeState(*db_, "nobody", J(R"({"model":"m"})"));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(db::IsNotFound(saved.error()));
  EXPECT_FALSE(MarkInterrupted(*db_, "nobody", "stop"));
  auto taken = ConsumeInterrupted(*db_, "nobody");
  EXPECT_FALSE(taken.found);
  EXPECT_EQ(taken.reason, "");
  // The fallback of -1 keeps a failed count from passing as zero rows. Zero shows that none of the
  // three calls created the missing session.
  EXPECT_EQ(db::Query(*db_, model::SessionModel()).Count().value_or(-1), 0);
}

TEST_F(RuntimeState, InterruptionMarkerIsTakenExactlyOnce) {
  AddSession("s", R"({"acp":{"x":1}})");
  ASSERT_TRUE(MarkInterrupted(*db_, "s", "  用户手动停止了当前任务。 \n"));

  Json state = StoredState("s");
  ASSERT_TRUE(state.contains("interruption"));
  EXPECT_EQ(state["interruption"]["reason"], "用户手动停止了当前任务。");
  auto created = Time::Parse(state["interruption"]["created_at"].get<std::string>());
  ASSERT_TRUE(created);
  // Both times are in whole seconds, and the tolerance of 5 leaves room for a slow run between
  // marking and checking.
  EXPECT_NEAR(static_cast<double>(created->Unix()), static_cast<double>(Time::Now().Unix()), 5);
  EXPECT_EQ(state["acp"]["x"], 1);

  auto first = ConsumeInterrupted(*db_, "s");
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.reason, "用户手动停止了当前任务。");
  // Consuming removes the whole interruption key, not just its reason, and leaves acp untouched.
  // That removal is what makes the second call below find nothing.
  EXPECT_EQ(json::Dump(StoredState("s")), R"({"acp":{"x":1}})");

  auto second = ConsumeInterrupted(*db_, "s");
  EXPECT_FALSE(second.found);
  EXPECT_EQ(second.reason, "");
}

TEST_F(RuntimeState, ANewMarkerReplacesTheOldOne) {
  AddSession("s", "");
  ASSERT_TRUE(SaveRuntimeState(*db_, "s", J(R"({"interruption":{"reason":"old","extra":1}})")));
  ASSERT_TRUE(MarkInterrupted(*db_, "s", "new"));
  // The marker's own keys are replaced; a key only the old one had stays, as merges do.
  Json marker = StoredState("s")["interruption"];
  EXPECT_EQ(marker["reason"], "new");
  EXPECT_TRUE(marker.contains("created_at"));
  EXPECT_EQ(marker["extra"], 1);
  auto taken = ConsumeInterrupted(*db_, "s");
  EXPECT_TRUE(taken.found);
  EXPECT_EQ(taken.reason, "new");
}

TEST_F(RuntimeState, MarkersThatAreNotObjectsGiveAnEmptyReason) {
  struct Case {
    std::string stored;
    std::string reason;
  };
  // Presence of the key decides found, so even a null marker counts. A reason that is absent or
  // not a string, such as 42, reads as empty, and a string is trimmed on reading too: "  why  "
  // gives "why".
  const std::vector<Case> cases = {
      {R"({"interruption":"stopped","model":"m"})", ""},
      {R"({"interruption":null,"model":"m"})", ""},
      {R"({"interruption":{"reason":42},"model":"m"})", ""},
      {R"({"interruption":{},"model":"m"})", ""},
      {R"({"interruption":{"reason":"  why  "},"model":"m"})", "why"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "odd-" + std::to_string(i);
    AddSession(id, cases[i].stored);
    auto taken = ConsumeInterrupted(*db_, id);
    EXPECT_TRUE(taken.found) << cases[i].stored;
    EXPECT_EQ(taken.reason, cases[i].reason) << cases[i].stored;
    // A malformed marker is removed as well; otherwise it would be found again on every later
    // call.
    EXPECT_EQ(json::Dump(StoredState(id)), R"({"model":"m"})") << cases[i].stored;
  }
}

TEST_F(RuntimeState, ConsumingWithoutAMarkerWritesNothing) {
  AddSession("s", R"({"model":"m"})");
  // Backdating the row exposes a needless write that refreshes updated_at, which comparing the
  // text alone would miss when the content stays the same.
  ASSERT_TRUE(db_->Exec("UPDATE agent_sessions SET updated_at = '2020-01-01 00:00:00+00:00' WHERE session_id = 's'"));
  EXPECT_FALSE(ConsumeInterrupted(*db_, "s").found);
  auto s = Load("s");
  EXPECT_EQ(s.runtime_state, R"({"model":"m"})");
  EXPECT_EQ(s.updated_at.Unix(), Time::Parse("2020-01-01 00:00:00+00:00")->Unix());
}

// Writers of different keys at the same time, as the runtime, the external-agent runtime and
// the MCP endpoint do: every key's last value survives, and every marker is taken once.
TEST_F(RuntimeState, ConcurrentWritersOfDifferentKeysLoseNothing) {
  AddSession("s", R"({"acp":{"keep":true}})");
  constexpr int kWriters = 6;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while the thread runs. The other captures
    // are references to locals that outlive the threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int r = 1; r <= kRounds; ++r) {
        Json patch = Json::object();
        patch["w" + std::to_string(w)] = Json{{"round", r}};
        // Every writer also touches its own key inside one shared object.
        patch["context"] = Json{{"by" + std::to_string(w), r}};
        // For writer 2 in round 7 the patch is {"context":{"by2":7},"w2":{"round":7}}. A save that
        // replaced context, or merged into a stale read of the row, would drop another writer's
        // key.
        if (!SaveRuntimeState(*db_, "s", patch)) failures++;
      }
    });
  }
  std::atomic<int> marked{0}, taken{0};
  // Only this thread marks and consumes, so each take must return the reason set just before it.
  // With a second such thread the reasons could cross.
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      if (MarkInterrupted(*db_, "s", "stop " + std::to_string(r))) marked++;
      auto t = ConsumeInterrupted(*db_, "s");
      if (t.found) {
        taken++;
        if (t.reason != "stop " + std::to_string(r)) failures++;
      }
    }
  });
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(marked.load(), kRounds);
  EXPECT_EQ(taken.load(), kRounds);
  Json state = StoredState("s");
  EXPECT_EQ(state["acp"]["keep"], true);
  EXPECT_FALSE(state.contains("interruption"));
  // Each writer counts its rounds upwards, so its last saved value must be 25 in both places.
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(state["w" + std::to_string(w)]["round"], kRounds) << w;
    EXPECT_EQ(state["context"]["by" + std::to_string(w)], kRounds) << w;
  }
}

}  // namespace
}  // namespace orv::agent::zede
