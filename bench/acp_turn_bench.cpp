// One turn of an external agent: 5,000 text chunks from the fake agent through a whole run of
// the external-agent runtime (the user message stored, the context preamble, every update
// turned into an event and a content block, the reply stored) into a sink, against the bare
// client reading the same chunks from the same kind of agent. The session is bound before
// timing starts, so both sides measure the prompt alone. Goal: added_ratio under 0.25.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench_app.h"
#include "fakes/fake_acp_agent.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/acp/client.h"
#include "modules/agent/profiles/profiles.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace acp = orv::agent::acp;

constexpr int kChunks = 5'000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

orv::Json Scenario() {
  orv::Json steps = orv::Json::array();
  for (int i = 0; i < kChunks; ++i)
    steps.push_back({{"update", {{"sessionUpdate", "agent_message_chunk"},
                                 {"content", {{"type", "text"}, {"text", "tok" + std::to_string(i) + " "}}}}}});
  steps.push_back({{"stop", "end_turn"}});
  // Answers the binding's first prompt too, and every one after it.
  return {{"prompts", orv::Json::array({steps})}};
}

// The bare client: one agent, one session, each iteration one prompt whose chunks are counted.
bool BarePrompt(acp::Client& client, const std::string& session_id, const std::atomic<int>& chunks, double& us) {
  const int before = chunks.load();
  auto start = Clock::now();
  auto called = client.Call(orv::Context::Background(), "session/prompt",
                            {{"sessionId", session_id}, {"prompt", orv::Json::array({{{"type", "text"}, {"text", "go"}}})}});
  us += Micros(Clock::now() - start);
  return called && chunks.load() - before == kChunks;
}

void BM_AcpRunOf5kChunks(benchmark::State& state) {
  orv::test::TempDir bin;
  orv::test::WriteFakeAcpAgent(bin, "opencode", Scenario());
  orv::test::ScopedEnv path("PATH", bin.path().c_str());
  orv::bench::BenchApp app;
  app.StartOrAbort();
  const auto& mc = app.server->Context();
  auto& registry = mc.Service<orv::agent::kit::RuntimeRegistry>();
  registry.SetLocalAgents(true);
  auto runtime = registry.Get("acp:opencode");

  orv::agent::model::Session s;
  s.session_id = "bench-acp";
  s.user_id = 1;
  s.runtime = "acp:opencode";
  if (!orv::agent::model::InsertSession(*mc.db, s)) {
    state.SkipWithError("session");
    return;
  }
  int deltas = 0;
  bool completed = false;
  auto sink = [&](const orv::Json& e) {
    const std::string type = e.value("type", "");
    if (type == "text_delta") ++deltas;
    if (type == "message_completed") completed = true;
    if (type == "error") state.SkipWithError(e.value("message", "").c_str());
  };
  auto run = [&] {
    deltas = 0;
    completed = false;
    auto ran = runtime->Run(orv::Context::Background(), {s.session_id, {{"content", "go"}}}, sink);
    return ran && completed && deltas == kChunks;
  };
  if (!run()) {  // binds the session: agent started, handshake, agent session
    state.SkipWithError("binding turn failed");
    return;
  }

  std::atomic<int> chunks{0};
  auto profile = acp::FindProfile("acp:opencode");
  auto bare = acp::Client::Start(orv::Context::Background(),
                                 [&chunks](const std::string& method, const orv::Json&) {
                                   if (method == "session/update") chunks.fetch_add(1);
                                 },
                                 *profile);
  orv::Json created = orv::Json::object();
  if (!bare || !(*bare)->Initialize(orv::Context::Background()) ||
      !(*bare)->Call(orv::Context::Background(), "session/new", {{"cwd", bin.path()}, {"mcpServers", orv::Json::array()}},
                     &created)) {
    state.SkipWithError("bare client");
    return;
  }
  const std::string bare_session = created.value("sessionId", "");

  double bare_us = 0, run_us = 0;
  for (auto _ : state) {
    if (!BarePrompt(**bare, bare_session, chunks, bare_us)) {
      state.SkipWithError("bare prompt failed");
      break;
    }
    auto start = Clock::now();
    const bool ok = run();
    run_us += Micros(Clock::now() - start);
    if (!ok) {
      state.SkipWithError("run failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["bare_us_per_chunk"] = bare_us / n / kChunks;
  state.counters["run_us_per_chunk"] = run_us / n / kChunks;
  state.counters["added_ratio"] = (run_us - bare_us) / bare_us;
}
BENCHMARK(BM_AcpRunOf5kChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
