/*
 * Checks what a run's provider, model and settings add to an outgoing model request, along with
 * the number and token helpers. Each case builds a RunRecord in memory, lets the tested function
 * change a JSON body in place, and compares the body it leaves. Settings can come from the model
 * catalogue, from a model record's extra JSON and from the session config, and many cases exist to
 * show which of these wins. Expected efforts, budgets and limits therefore depend on what the
 * catalogue says about the named models.
 */
#include "modules/agent/runtime/zede/extras.h"

#include <gtest/gtest.h>

#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/runtime/zede/blocks.h"
#include "platform/json/json.h"

namespace orv::agent::zede {
namespace {

// A run on a provider of the given catalogue id; records: (model id, extra JSON text).
RunRecord OnRun(const std::string& catalog_id, const std::string& model, const Json& session_config = Json::object(),
              const std::vector<std::pair<std::string, std::string>>& records = {}) {
  // The session config and the record extras travel as JSON text, so malformed text can be tested
  // as well. The default config is stored as an empty object, which overrides nothing.
  RunRecord run;
  run.session.config_json = json::Dump(session_config);
  run.provider.catalog_id = catalog_id;
  // The given order and any duplicate ids are kept; the case about the first matching record
  // relies on both.
  for (const auto& [id, extra] : records) {
    model::ModelConfig m;
    m.model_id = id;
    m.extra_json = extra;
    run.provider.models.push_back(m);
  }
  run.model = model;
  return run;
}

// The keys the extras add to an empty body, as compact JSON.
std::string Added(const RunRecord& run) {
  // Since the body starts empty, each key in the result was put there by ApplyRequestExtras, and
  // "{}" means that nothing was sent.
  Json body = Json::object();
  ApplyRequestExtras(body, run);
  return json::Dump(body);
}

TEST(RequestExtrasTest, ReasoningKeysPerProvider) {
  struct Case {
    const char* name;
    RunRecord run;
    // Compared as text, so key order counts: keys are dumped in sorted order, which puts
    // reasoning_effort before thinking whatever order they were set in.
    std::string want;
  };
  // Switching off differs by provider: an explicit "none" where the model offers it, a disabled
  // thinking object, enable_thinking false, or no key at all. A null in a later layer removes the
  // earlier value instead of falling back to it, so a null budget drops thinking_budget while
  // enable_thinking stays true. With effort "low" under reasoning_effort in the session and "high"
  // under thinking_effort from below, "high" is sent, because the key name is decided before the
  // layer.
  const Case cases[] = {
      {"nothing known anywhere", OnRun("", "my-model"), "{}"},
      {"openai reasoning model with its default effort", OnRun("openai", "gpt-5.6-terra"),
       R"({"reasoning_effort":"high"})"},
      {"openai off, model offers none", OnRun("openai", "gpt-5.6-terra", {{"thinking_enabled", false}}),
       R"({"reasoning_effort":"none"})"},
      {"openai off, model without none", OnRun("openai", "gpt-5-pro", {{"thinking_enabled", false}}), "{}"},
      {"openai model without reasoning, switched on by the session",
       OnRun("openai", "gpt-4o", {{"thinking_enabled", true}, {"reasoning_effort", "low"}}),
       R"({"reasoning_effort":"low"})"},
      {"a null switch turns the feature off", OnRun("openai", "gpt-5.6-terra", {{"thinking_enabled", nullptr}}), "{}"},
      {"a switch that is text turns it off too", OnRun("deepseek", "deepseek-reasoner", {{"thinking_enabled", "true"}}),
       "{}"},
      {"thinking_effort beats reasoning_effort from a later layer",
       OnRun("openai", "gpt-5.6-terra", {{"reasoning_effort", "low"}}), R"({"reasoning_effort":"high"})"},
      {"an empty thinking_effort still beats reasoning_effort",
       OnRun("", "my-model", {{"thinking_enabled", true}, {"thinking_effort", ""}, {"reasoning_effort", "low"}}),
       R"({"thinking":{"type":"enabled"}})"},
      {"deepseek on without switch or budget options", OnRun("deepseek", "deepseek-reasoner"),
       R"({"thinking":{"type":"enabled"}})"},
      {"deepseek off", OnRun("deepseek", "deepseek-reasoner", {{"thinking_enabled", false}}),
       R"({"thinking":{"type":"disabled"}})"},
      {"deepseek with effort", OnRun("deepseek", "deepseek-v4-pro"),
       R"({"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"zhipuai toggle", OnRun("zhipuai", "glm-4.5", {{"thinking_enabled", false}}),
       R"({"thinking":{"type":"disabled"}})"},
      {"other provider, known model without switch: nothing", OnRun("moonshotai-cn", "kimi-k2-thinking"), "{}"},
      {"other provider, unknown model on: thinking object",
       OnRun("", "my-model", {{"thinking_enabled", true}, {"thinking_budget_tokens", 100}}),
       R"({"thinking":{"type":"enabled"}})"},
      {"siliconflow budget from the session",
       OnRun("siliconflow-cn", "Qwen/Qwen3-8B", {{"thinking_budget_tokens", 2048}}),
       R"({"enable_thinking":true,"thinking_budget":2048})"},
      {"siliconflow off", OnRun("siliconflow-cn", "Qwen/Qwen3-8B", {{"thinking_enabled", false}}),
       R"({"enable_thinking":false})"},
      {"siliconflow budget removed by a null", OnRun("siliconflow-cn", "Qwen/Qwen3-8B", {{"thinking_budget_tokens", nullptr}}),
       R"({"enable_thinking":true})"},
      {"alibaba with catalogue effort and budget", OnRun("alibaba-cn", "qwen3.8-max"),
       R"({"enable_thinking":true,"thinking_budget":196608,"reasoning_effort":"medium"})"},
      {"alibaba model without switch or budget", OnRun("alibaba-cn", "kimi-k2-thinking", {{"thinking_effort", "max"}}),
       R"({"reasoning_effort":"max"})"},
      {"minimax on", OnRun("minimax-cn", "MiniMax-M2"), R"({"reasoning_split":true})"},
      {"minimax off", OnRun("minimax-cn", "MiniMax-M2", {{"thinking_enabled", false}}), "{}"},
      {"only the first matching model record counts",
       OnRun("", "my-model", Json::object(),
           {{"other", R"({"thinking_enabled":true})"},
            {"my-model", R"({"thinking_enabled":false})"},
            {"my-model", R"({"thinking_enabled":true,"thinking_effort":"low"})"}}),
       R"({"thinking":{"type":"disabled"}})"},
      {"a record extra that does not decode adds nothing",
       OnRun("", "my-model", Json::object(), {{"my-model", "{oops"}, {"my-model", R"({"thinking_enabled":true})"}}),
       "{}"},
      {"the session overrides a record extra",
       OnRun("openai", "gpt-4o", {{"thinking_effort", "medium"}},
           {{"gpt-4o", R"({"thinking_enabled":true,"thinking_effort":"low"})"}}),
       R"({"reasoning_effort":"medium"})"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the case name is needed to tell failures
    // apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Added(c.run), c.want);
  }
}

TEST(RequestExtrasTest, ExtrasLeaveTheRestOfTheBodyAlone) {
  // The old "thinking" value is text on purpose: it has to be replaced as a whole by the new
  // object, while model and stream stay as they were.
  Json body = {{"model", "deepseek-reasoner"}, {"stream", true}, {"thinking", "old"}};
  ApplyRequestExtras(body, OnRun("deepseek", "deepseek-reasoner", {{"thinking_enabled", false}}));
  EXPECT_EQ(json::Dump(body), R"({"model":"deepseek-reasoner","stream":true,"thinking":{"type":"disabled"}})");
}

TEST(RequestExtrasTest, OutputLimitKeyPerProvider) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  // The limit depends on how much the prompt already uses. The estimate covers the compact text of
  // the messages alone, not the whole body, and ApplyOutputLimit has to reach the same figure for
  // the results to match.
  const int64_t used = EstimateTokens(json::Dump(messages));
  struct Case {
    std::string catalog_id;
    std::string model;
    std::string key;  // empty: no limit sent
  };
  const Case cases[] = {
      {"openai", "gpt-4o", "max_completion_tokens"},
      {"deepseek", "deepseek-chat", "max_tokens"},
      {"", "deepseek-chat", "max_tokens"},  // a bare catalogue id still has its limit
      {"openai", "no-such-model", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog_id + "/" + c.model);
    Json body = {{"model", c.model}, {"messages", messages}};
    const int64_t limit = ApplyOutputLimit(body, OnRun(c.catalog_id, c.model));
    const int64_t want = modelcatalog::EffectiveMaxOutput(c.catalog_id, c.model, used);
    // A model without a known limit must return 0 and leave the body as it was.
    EXPECT_EQ(limit, c.key.empty() ? 0 : want);
    // The body starts with two keys, model and messages. A size of 3 shows that exactly one limit
    // key was added, so the two spellings are not sent together.
    EXPECT_EQ(body.size(), c.key.empty() ? 2u : 3u);
    if (!c.key.empty()) {
      // Without this check, a catalogue entry with no limit would make both sides of the first
      // comparison 0 and hide the problem.
      EXPECT_GT(want, 0);
      // The null default turns a missing key into a plain mismatch instead of an exception.
      EXPECT_EQ(body.value(c.key, Json()), want);
    }
  }
}

TEST(RequestExtrasTest, NumberValueTakesOnlyJsonNumbers) {
  // Text that looks like a number is not converted, and true does not become 1; whatever is not a
  // JSON number gives 0.
  const std::pair<Json, double> cases[] = {
      {*json::Parse("12.5"), 12.5}, {*json::Parse("12"), 12},     {*json::Parse("-3"), -3}, {Json("12"), 0},
      {Json(true), 0},              {Json(nullptr), 0},           {Json::object(), 0},      {Json::array({1}), 0},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(NumberValue(value), want) << json::Dump(value);
}

TEST(RequestExtrasTest, EstimateTokensCountsWideCodePointsAndAsciiThirds) {
  // The text is trimmed first. Each wide code point then counts as one token, and the ASCII
  // characters count as a third each, rounded up: "abcd" gives 4/3, so 2, and two letters plus one
  // wide character give 1 + 1 = 2. Bytes that are not valid UTF-8 count as one each, so two of
  // them plus "a" make 3. Without trimming, "  abcd  " would have 8 characters and give 3 instead
  // of 2.
  const std::pair<std::string, int64_t> cases[] = {
      {"", 0},          {" \n\t ", 0},       {"abc", 1}, {"abcd", 2},          {"ab中", 2},
      {"中文", 2},      {"  abcd  ", 2},     {"a", 1},   {"\xff\xfe" "a", 3},  {std::string(300, 'x'), 100},
      {"\u3000x\u3000", 1},  // ideographic spaces around are trimmed
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(EstimateTokens(text), want) << text;
}

}  // namespace
}  // namespace orv::agent::zede
