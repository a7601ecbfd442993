/*
 * Checks how a registry turns a runtime name into a runtime object. Tests hand it factories, and
 * Get returns what a factory made or, when nothing serves the name, a fallback that answers with
 * an error text and a done event. The small runtime used here says true to Interrupt and the
 * fallback says false, so that one call tells which of the two Get returned. The local-agents
 * switch decides whether external names reach their factory, and a real change of it makes later
 * calls to Get build new runtimes.
 */
#include "modules/agent/kit/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/contract/context.h"

namespace orv::agent::kit {
namespace {

// A runtime that only has a name.
class NamedRuntime : public contract::Runtime {
 public:
  explicit NamedRuntime(std::string name) : name_(std::move(name)) {}
  Result<> ApproveTool(const std::string&, const Json&) override { return Ok(); }
  Json GenerationStatus(const std::string&) override { return Json::object(); }
  bool Interrupt(const std::string&) override { return true; }
  std::string Name() const override { return name_; }
  Json PendingApproval(const std::string&) override { return Json::object(); }
  void Replay(const ContextPtr&, const std::string&, const contract::EmitFunc&) override {}
  Result<> Run(const ContextPtr&, const contract::RunInput&, const contract::EmitFunc&) override { return Ok(); }

 private:
  std::string name_;
};

// Run has to succeed even for the fallback, which reports its error as an event and not as a
// failed Result. The events are read right after Run returns, so they must have been emitted by
// then.
std::vector<Json> Emitted(contract::Runtime& r) {
  std::vector<Json> events;
  EXPECT_TRUE(r.Run(Context::Background(), {"s1", Json::object()}, [&](const Json& e) { events.push_back(e); }));
  return events;
}

TEST(RuntimeRegistry, ModeOffHoldsOnlyTheBuiltInRuntime) {
  RuntimeRegistry registry;
  registry.SetBuiltinFactory([] { return std::make_shared<NamedRuntime>("zede"); });
  registry.SetExternalFactory([](const acp::Profile& p) { return std::make_shared<NamedRuntime>(p.ID); });
  // An empty name stands for the built-in runtime.
  EXPECT_EQ(registry.Get("")->Name(), "zede");
  EXPECT_TRUE(registry.Get("zede")->Interrupt("s"));  // the factory's runtime, not the fallback
  EXPECT_FALSE(registry.LocalAgents());

  // The external factory is set, but with the mode off it is not used. The answer keeps the name
  // that was asked for and is never null, so callers can go on to Run it.
  auto codex = registry.Get("acp:codex");
  EXPECT_EQ(codex->Name(), "acp:codex");
  EXPECT_EQ(Emitted(*codex),
            (std::vector<Json>{Json{{"message", "Agent Runtime \"acp:codex\" 不存在或当前模式不可用"}, {"type", "error"}},
                               Json{{"type", "done"}}}));
}

TEST(RuntimeRegistry, TheFallbackAnswersEveryOperation) {
  RuntimeRegistry registry;
  // The quote and the line break check that the name is escaped inside the message: they come out
  // as \" and \n between the outer quotes.
  auto odd = registry.Get("a\"b\n");
  std::vector<Json> replayed;
  odd->Replay(Context::Background(), "s", [&](const Json& e) { replayed.push_back(e); });
  // Replay and ApproveTool use a shorter text than Run does, so the two wordings are not
  // interchangeable.
  EXPECT_EQ(replayed, (std::vector<Json>{Json{{"message", "Agent Runtime \"a\\\"b\\n\" 不可用"}, {"type", "error"}},
                                         Json{{"type", "done"}}}));
  auto approved = odd->ApproveTool("s", Json::object());
  ASSERT_FALSE(approved);
  EXPECT_EQ(approved.error().message, "Agent Runtime \"a\\\"b\\n\" 不可用");
  EXPECT_FALSE(odd->Interrupt("s"));
  EXPECT_EQ(json::Dump(odd->PendingApproval("s")), R"({"approval":null,"pending":false})");
  EXPECT_EQ(json::Dump(odd->GenerationStatus("s")), R"({"generating":false,"is_generating":false,"status":"unavailable"})");
}

TEST(RuntimeRegistry, WithoutABuiltInFactoryZedeIsUnavailable) {
  RuntimeRegistry registry;
  // The empty name is turned into "zede" before the lookup fails, so both the runtime's name and
  // its message show "zede".
  for (std::string name : {"", "zede"}) {
    auto r = registry.Get(name);
    EXPECT_EQ(r->Name(), "zede");
    EXPECT_EQ(Emitted(*r).front()["message"], "Agent Runtime \"zede\" 不存在或当前模式不可用");
  }
}

TEST(RuntimeRegistry, RuntimesAreMadeAnewOnlyWhenTheModeOrAMakerChanges) {
  RuntimeRegistry registry;
  int made = 0;
  // The counter shows how often the registry really asks for a runtime, which comparing pointers
  // alone would not.
  registry.SetBuiltinFactory([&made] {
    ++made;
    return std::make_shared<NamedRuntime>("zede");
  });
  registry.SetExternalFactory([](const acp::Profile& p) { return std::make_shared<NamedRuntime>(p.ID); });
  auto first = registry.Get("zede");
  EXPECT_EQ(registry.Get(""), first);
  EXPECT_FALSE(registry.Get("acp:codex")->Interrupt("s"));  // mode off: no external runtimes
  EXPECT_EQ(made, 1);

  EXPECT_TRUE(registry.SetLocalAgents(true));
  auto local = registry.Get("zede");
  // first is still held here, so a new runtime cannot land at its address and look equal by
  // chance.
  EXPECT_NE(local, first);
  EXPECT_TRUE(registry.Get("acp:codex")->Interrupt("s"));
  // Setting the mode it already has returns false and keeps the made runtimes, so local stays
  // current.
  EXPECT_FALSE(registry.SetLocalAgents(true));  // no change
  EXPECT_EQ(registry.Get("zede"), local);
  EXPECT_TRUE(registry.SetLocalAgents(false));
  EXPECT_NE(registry.Get("zede"), local);
  // One runtime for the first mode, one after switching on and one after switching off; the
  // repeated Gets and the switch without a change added none.
  EXPECT_EQ(made, 3);
}

TEST(RuntimeRegistry, TwoServersKeepTheirOwnRuntimes) {
  ::orv::contract::ModuleContext a, b;
  // The registry lives in the module context, so a factory set through a and a mode set through b
  // must not show up in the other.
  a.Service<RuntimeRegistry>().SetBuiltinFactory([] { return std::make_shared<NamedRuntime>("zede"); });
  b.Service<RuntimeRegistry>().SetLocalAgents(true);
  EXPECT_TRUE(a.Service<RuntimeRegistry>().Get("zede")->Interrupt("s"));
  EXPECT_FALSE(b.Service<RuntimeRegistry>().Get("zede")->Interrupt("s")) << "b has no built-in maker";
  EXPECT_FALSE(a.Service<RuntimeRegistry>().LocalAgents());
}

}  // namespace
}  // namespace orv::agent::kit
