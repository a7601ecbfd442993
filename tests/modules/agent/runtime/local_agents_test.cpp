#include "modules/agent/runtime/local_agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/fake_agent.h"
#include "support/test_support.h"

namespace orv::agent::runtime {
namespace {

using namespace std::chrono_literals;
namespace fake = test::fake_agent;

// A server's detection over its own services, with the warm-up off and PATH pointing only at a
// folder of fake agents; ending the context's services ends the background checks.
class LocalAgents : public ::testing::Test {
 protected:
  void SetUp() override { SetLocalAgentWarmup(ctx, false); }

  // Polls the list until pred holds for it.
  std::vector<Json> ListUntil(const std::function<bool(const std::vector<Json>&)>& pred) {
    std::vector<Json> items;
    for (int i = 0; i < 1000; ++i) {
      items = RuntimeList(ctx);
      if (pred(items)) break;
      std::this_thread::sleep_for(10ms);
    }
    return items;
  }

  static const Json* Item(const std::vector<Json>& items, const std::string& name) {
    for (const auto& i : items)
      if (json::GetString(i, "name") == name) return &i;
    return nullptr;
  }

  test::TempDir bin;
  test::ScopedEnv path{"PATH", bin.path().c_str()};
  ::orv::contract::ModuleContext ctx;  // after PATH: its background checks end first
};

TEST_F(LocalAgents, ModeOffListsOnlyZedeAndDetectsNothing) {
  EXPECT_FALSE(LocalAgentsAvailable(ctx));
  EXPECT_EQ(RuntimeList(ctx), (std::vector<Json>{*json::Parse(
                                  R"({"name":"zede","label":"Zede","description":"系统内置 Agent","is_default":true,
                                      "checked":true,"available":true,"capabilities":{}})")}));
  EXPECT_TRUE(StartLocalAgentDetection(ctx).empty());
}

TEST_F(LocalAgents, ModeOnListsEveryProfileUncheckedAfterZede) {
  ConfigureLocalAgents(ctx, true);
  auto items = RuntimeList(ctx);
  auto profiles = acp::Profiles();
  ASSERT_EQ(items.size(), profiles.size() + 1);
  EXPECT_EQ(items[0]["name"], "zede");
  for (size_t i = 0; i < profiles.size(); ++i) {
    SCOPED_TRACE(profiles[i].ID);
    const Json& item = items[i + 1];
    EXPECT_EQ(item["name"], profiles[i].ID);
    EXPECT_EQ(item["label"], profiles[i].Name);
    EXPECT_EQ(item["checked"], false);
    EXPECT_EQ(item["is_default"], false);
    EXPECT_TRUE(item["capabilities"].is_null());
    EXPECT_EQ(item["logo"], profiles[i].Logo);
    for (const char* absent : {"available", "checking", "status", "error", "checked_at"})
      EXPECT_FALSE(item.contains(absent)) << absent;
  }
}

TEST_F(LocalAgents, ADetectionChecksFoundAgentsInTheBackground) {
  std::string starts = bin.Join("starts");
  // omp answers after a second, so that the second start below still finds it being checked.
  fake::Write(bin, "omp", "echo omp >> '" + starts + "'\nsleep 1\n" +
                              fake::Answering(fake::InitializeReply(R"({"name":"omp","version":"1.0"})")));
  fake::Write(bin, "kimi", "echo kimi >> '" + starts + "'\n" + fake::Silent(bin.Join("kimi.pid")));
  ConfigureLocalAgents(ctx, true);

  auto immediate = StartLocalAgentDetection(ctx);
  ASSERT_EQ(immediate.size(), acp::Profiles().size());
  std::string started_at = immediate[0]["checked_at"];
  for (const auto& item : immediate) {
    SCOPED_TRACE(json::Dump(item));
    bool found = item["name"] == "acp:oh-my-pi" || item["name"] == "acp:kimi-code";
    EXPECT_EQ(item["checked"], true);
    EXPECT_EQ(item["available"], found);
    EXPECT_EQ(item["checking"], found);
    EXPECT_EQ(item["status"], found ? "checking" : "unavailable");
    EXPECT_EQ(item["checked_at"], started_at);
    if (!found) {
      EXPECT_EQ(json::GetString(item, "error").rfind("未找到命令: ", 0), 0u);
    }
  }
  // A second start while the first runs answers the cached items and starts nothing.
  EXPECT_EQ(StartLocalAgentDetection(ctx), immediate);

  auto items = ListUntil([](const std::vector<Json>& l) { return Item(l, "acp:oh-my-pi")->value("status", "") == "available"; });
  const Json* omp = Item(items, "acp:oh-my-pi");
  EXPECT_EQ(omp->value("version", ""), "1.0");
  EXPECT_EQ((*omp)["protocol_version"], 1);
  EXPECT_EQ((*omp)["capabilities"], Json({{"loadSession", true}}));
  EXPECT_EQ((*omp)["checking"], false);
  EXPECT_EQ((*omp)["checked_at"], started_at);  // the list shows the time of the detection
  EXPECT_EQ((*Item(items, "acp:kimi-code"))["status"], "checking");
  EXPECT_EQ(items[0]["name"], "zede");
  EXPECT_FALSE(items[0].contains("checking"));
  std::string started = test::ReadFile(starts);
  EXPECT_TRUE(started == "omp\nkimi\n" || started == "kimi\nomp\n") << started;  // one check each
}

TEST_F(LocalAgents, AFinishedDetectionIsKeptAndFeedsTheNextOne) {
  fake::Write(bin, "omp", fake::Answering(fake::InitializeReply(R"({"name":"omp","version":"1.0"})")));
  fake::Write(bin, "kimi", fake::Answering(fake::InitializeReply(R"({"name":"kimi"})"), "kimi 0.9"));
  ConfigureLocalAgents(ctx, true);
  StartLocalAgentDetection(ctx);
  auto done = [](const std::vector<Json>& l) {
    for (const auto& i : l)
      if (i.value("checking", false)) return false;
    return true;
  };
  auto items = ListUntil(done);
  ASSERT_TRUE(done(items));
  EXPECT_EQ((*Item(items, "acp:kimi-code"))["version"], "kimi 0.9");
  std::string last = items[1]["checked_at"];
  for (size_t i = 1; i < items.size(); ++i) EXPECT_EQ(items[i]["checked_at"], last);

  // The next detection keeps what the last one learnt while the agent is checked again.
  // (The first detection clears its in-progress flag just after its last item landed; until
  // then a start answers the cached items and starts nothing.)
  fake::Write(bin, "omp", fake::Silent(bin.Join("pid")));
  std::vector<Json> again;
  for (int i = 0; i < 500; ++i) {
    again = StartLocalAgentDetection(ctx);
    if ((*Item(again, "acp:oh-my-pi")).value("status", "") == "checking") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Json* omp = Item(again, "acp:oh-my-pi");
  EXPECT_EQ((*omp)["status"], "checking");
  EXPECT_EQ((*omp)["version"], "1.0");
  EXPECT_EQ((*omp)["protocol_version"], 1);
  EXPECT_EQ((*omp)["agent_info"], Json({{"name", "omp"}, {"version", "1.0"}}));
  EXPECT_EQ((*omp)["capabilities"], Json({{"loadSession", true}}));

  // Switching the mode off forgets everything.
  ConfigureLocalAgents(ctx, false);
  EXPECT_EQ(RuntimeList(ctx).size(), 1u);
  EXPECT_TRUE(StartLocalAgentDetection(ctx).empty());
  ConfigureLocalAgents(ctx, true);
  EXPECT_FALSE(RuntimeList(ctx)[1].contains("checked_at"));
}

TEST_F(LocalAgents, SwitchingTheModeOnWarmsTheCacheUp) {
  fake::Write(bin, "omp", fake::Answering(fake::InitializeReply(R"({"name":"omp","version":"1.0"})")));
  SetLocalAgentWarmup(ctx, true);
  ConfigureLocalAgents(ctx, true);
  EXPECT_FALSE(RuntimeList(ctx)[1].contains("checked_at"));
  auto items = ListUntil([](const std::vector<Json>& l) { return l[1].value("status", "") == "available"; });
  EXPECT_EQ(items[1]["status"], "available");  // about six seconds later
  EXPECT_EQ(items[2]["status"], "unavailable");
}

TEST_F(LocalAgents, ACancelledWarmUpDetectsNothing) {
  fake::Write(bin, "omp", fake::Answering(fake::InitializeReply("{}")));
  SetLocalAgentWarmup(ctx, true);
  ConfigureLocalAgents(ctx, true);
  CancelLocalAgentWarmup(ctx);
  std::this_thread::sleep_for(7s);
  EXPECT_FALSE(RuntimeList(ctx)[1].contains("checked_at"));
}

}  // namespace
}  // namespace orv::agent::runtime
