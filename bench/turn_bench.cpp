// One streamed model turn: an answer of 5,000 text deltas from the fake provider, read through
// the turn into a sink (and through a whole run of the built-in runtime: stored messages, the
// event path, the prompt), against reading the same stream with the bare HTTP client. Counters:
// per-delta time of each, the time the turn adds per delta and as a share of the raw read, and
// the time from the provider's first byte to the sink's first event, next to the same span for
// the bare client's first body piece.
#include <benchmark/benchmark.h>

#include <chrono>
#include <utility>

#include "fakes/openai_server.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/session.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "modules/agent/runtime/zede/turn.h"
#include "platform/db/mapper.h"
#include "platform/httpclient/httpclient.h"
#include "support/seeded_db.h"

namespace {

using Clock = std::chrono::steady_clock;
using orv::agent::zede::TurnRequest;

constexpr int kDeltas = 5'000;

// The argument is the number of chunks per write: 1 is a provider that flushes every delta
// (the fake's per-write cost then dominates), 50 batches them so that the reader's own cost
// shows.
orv::fakes::ChatScript Answer(int chunks_per_write) {
  auto script = orv::fakes::ChatScript::Stream();
  std::string batch;
  for (int i = 0; i < kDeltas; ++i) {
    batch += "data: " + orv::json::Dump({{"choices", orv::Json::array({{{"index", 0},
                                                                        {"delta", {{"content", "tok" + std::to_string(i) + " "}}}}})}}) +
             "\n\n";
    if ((i + 1) % chunks_per_write == 0) script.Raw(std::exchange(batch, ""));
  }
  if (!batch.empty()) script.Raw(batch);
  return script.Finish("stop").Usage(100, kDeltas).Done();
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The same bytes read and dropped by the bare client; false when the read failed.
bool RawRead(const orv::fakes::OpenAIServer& provider, const std::string& body, double& total_us,
             double& first_piece_us) {
  orv::httpclient::Request raw;
  raw.method = "POST";
  raw.url = provider.BaseURL() + "/chat/completions";
  raw.body = body;
  raw.timeout = std::chrono::milliseconds(0);
  size_t lines = 0;
  Clock::time_point first_piece{};
  raw.on_body = [&](std::string_view piece) {
    if (lines == 0) first_piece = Clock::now();
    for (char c : piece) lines += c == '\n';
    return true;
  };
  auto start = Clock::now();
  auto resp = orv::httpclient::Do(raw);
  total_us += Micros(Clock::now() - start);
  first_piece_us += Micros(first_piece - provider.FirstByteSent());
  return resp && lines >= 2 * kDeltas;
}

void BM_TurnStreamOf5kDeltas(benchmark::State& state) {
  orv::fakes::OpenAIServer provider;
  provider.Play(Answer(static_cast<int>(state.range(0))));
  TurnRequest request;
  request.session_id = "bench";
  request.catalog_id = "deepseek";
  request.base_url = provider.BaseURL();
  request.model = "m1";
  request.messages = orv::Json::array({{{"role", "user"}, {"content", "hi"}}});
  const std::string raw_body = orv::json::Dump({{"model", "m1"}, {"messages", request.messages}, {"stream", true}});

  double raw_us = 0, turn_us = 0, first_event_us = 0, raw_first_piece_us = 0;
  for (auto _ : state) {
    if (!RawRead(provider, raw_body, raw_us, raw_first_piece_us)) {
      state.SkipWithError("raw read failed");
      break;
    }

    int events = 0;
    Clock::time_point first_event{};
    auto turn_start = Clock::now();
    auto result = orv::agent::zede::ModelTurn(
        orv::Context::Background(),
        [&](const orv::Json&) {
          if (events++ == 0) first_event = Clock::now();
        },
        request);
    turn_us += Micros(Clock::now() - turn_start);
    first_event_us += Micros(first_event - provider.FirstByteSent());
    if (!result.ok() || events != kDeltas) {
      state.SkipWithError("turn failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["raw_us_per_delta"] = raw_us / n / kDeltas;
  state.counters["turn_us_per_delta"] = turn_us / n / kDeltas;
  state.counters["added_us_per_delta"] = (turn_us - raw_us) / n / kDeltas;
  state.counters["added_ratio"] = (turn_us - raw_us) / raw_us;
  state.counters["first_byte_to_event_us"] = first_event_us / n;
  // The same span for the bare client (its first body piece): the transport's share of it.
  state.counters["raw_first_byte_to_piece_us"] = raw_first_piece_us / n;
}
BENCHMARK(BM_TurnStreamOf5kDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Arg(1)->Arg(50);

// A whole run of the built-in runtime on a real database: the user message stored, the model
// chosen, the context assembled, the stream read, every event numbered and buffered, the reply
// stored. The baseline is the bare read of the same stream.
void BM_RunStreamOf5kDeltas(benchmark::State& state) {
  orv::fakes::OpenAIServer provider;
  provider.Play(Answer(static_cast<int>(state.range(0))));
  orv::test::TempDir data;
  orv::test::ScopedEnv env("LOCALAPPDATA", data.path().c_str());
  orv::test::SeededDB seeded;
  auto handle = seeded.TryOpen();
  if (!handle) {
    state.SkipWithError("database");
    return;
  }
  orv::contract::ModuleContext mc;
  mc.db = *handle;
  mc.settings.Sys.Extra["remote_platform_url"] = "";
  mc.settings.Sys.Extra["ai_gateway_url"] = "";
  namespace model = orv::agent::model;
  (void)mc.db->Exec("DELETE FROM agent_model_configs");
  (void)mc.db->Exec("DELETE FROM agent_model_providers");
  model::Provider p;
  p.catalog_id = "deepseek";
  p.name = "bench";
  p.base_url = provider.BaseURL();
  p.provider_type = "openai-compatible";
  p.is_default = true;
  p.is_enabled = true;
  auto added = orv::db::InsertColumns(*mc.db, model::ProviderModel(), p,
                                     {"catalog_id", "name", "base_url", "api_key", "provider_type", "is_default",
                                      "is_enabled"});
  if (!added) {
    state.SkipWithError(added.error().message.c_str());
    return;
  }
  model::ModelConfig m;
  m.provider_id = p.id;
  m.is_default = true;
  m.name = m.model_id = "m1";
  (void)orv::db::InsertColumns(*mc.db, model::ModelConfigModel(), m, {"provider_id", "name", "model_id", "is_default"});
  orv::agent::zede::BuiltinRuntime runtime(mc);
  const std::string raw_body =
      orv::json::Dump({{"model", "m1"}, {"messages", orv::Json::array({{{"role", "user"}, {"content", "hi"}}})},
                       {"stream", true}});

  double raw_us = 0, run_us = 0, first_event_us = 0, raw_first_piece_us = 0;
  int sessions = 0;
  for (auto _ : state) {
    if (!RawRead(provider, raw_body, raw_us, raw_first_piece_us)) {
      state.SkipWithError("raw read failed");
      break;
    }
    model::Session s;
    s.session_id = "bench" + std::to_string(++sessions);
    s.user_id = 1;
    (void)model::InsertSession(*mc.db, s);
    int deltas = 0;
    bool completed = false;
    Clock::time_point first_event{};
    auto run_start = Clock::now();
    auto started = runtime.Run(orv::Context::Background(), {s.session_id, {{"content", "hi"}}},
                               [&](const orv::Json& e) {
                                 const std::string type = e.value("type", "");
                                 if (type == "error") state.SkipWithError(e.value("message", "").c_str());
                                 if (type == "message_delta" && deltas++ == 0) first_event = Clock::now();
                                 if (type == "message_completed") completed = true;
                               });
    run_us += Micros(Clock::now() - run_start);
    first_event_us += Micros(first_event - provider.FirstByteSent());
    if (!started || !completed || deltas != kDeltas) {
      state.SkipWithError("run failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["raw_us_per_delta"] = raw_us / n / kDeltas;
  state.counters["run_us_per_delta"] = run_us / n / kDeltas;
  state.counters["added_ratio"] = (run_us - raw_us) / raw_us;
  state.counters["first_byte_to_event_us"] = first_event_us / n;
  state.counters["raw_first_byte_to_piece_us"] = raw_first_piece_us / n;
}
BENCHMARK(BM_RunStreamOf5kDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Arg(1)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
