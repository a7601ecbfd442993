/*
 * Guards the shipped catalogue data rather than the code that reads it. One test compares
 * providers and model ids, in order, with a table written out here; another walks over the rows
 * and checks the relations between their fields; a third compares a few rows value by value, and
 * the last checks who owns an id that several providers list. Rows are read directly from Get()
 * through small exact-match helpers, and FindModel is called just where its choice of owner is the
 * point. Adding, removing or reordering catalogue rows means updating the table and the totals
 * with them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "modules/agent/modelcatalog/catalog.h"
#include "platform/core/time.h"

// The catalogue as shipped: its providers and models in order, and the rules every row keeps.
namespace orv::agent::modelcatalog {
namespace {

// The views point at string literals, which live as long as the program, so copying or keeping an
// entry is harmless.
struct ExpectedProvider {
  // Here env is a single name, although the catalogue holds a list; the test turns it into a list
  // of one, so a provider with a second variable fails.
  std::string_view id, name, protocol, env, default_model;
  std::vector<std::string_view> models;
};

// The order is part of the expectation, for providers and for the models inside them, because the
// first provider listing an id owns it when it is given bare. The table is static, so it is built
// on the first call and the returned reference stays valid.
const std::vector<ExpectedProvider>& Expected() {
  static const std::vector<ExpectedProvider> providers = {
      {"zhipuai",
       "Zhipu AI",
       "openai-compatible",
       "ZHIPU_API_KEY",
       "glm-5.2",
       {"glm-5.2", "glm-5v-turbo", "glm-5.1", "glm-5", "glm-4.7-flashx", "glm-4.7-flash", "glm-4.7",
        "glm-4.6v", "glm-4.6", "glm-4.5v", "glm-4.5-flash", "glm-4.5-air", "glm-4.5"}},
      {"zhipuai-coding-plan",
       "Zhipu AI Coding Plan",
       "openai-compatible",
       "ZHIPU_API_KEY",
       "glm-5.2",
       {"glm-5.2-highspeed", "glm-5.2", "glm-5v-turbo", "glm-5.1", "glm-5-turbo", "glm-4.7",
        "glm-4.6v"}},
      {"deepseek",
       "DeepSeek",
       "openai-compatible",
       "DEEPSEEK_API_KEY",
       "deepseek-v4-pro",
       {"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-reasoner", "deepseek-chat"}},
      {"minimax-cn",
       "MiniMax",
       "openai-compatible",
       "MINIMAX_API_KEY",
       "MiniMax-M3",
       {"MiniMax-M3", "MiniMax-M2.7-highspeed", "MiniMax-M2.7", "MiniMax-M2.5-highspeed",
        "MiniMax-M2.5", "MiniMax-M2.1", "MiniMax-M2"}},
      {"alibaba-cn",
       "Alibaba (China)",
       "openai-compatible",
       "DASHSCOPE_API_KEY",
       "qwen3.7-max",
       {"qwen3.8-max",
        "qwen3.7-flash",
        "glm-5.2",
        "qwen3.7-plus",
        "qwen3.7-max",
        "qwen3.6-flash",
        "deepseek-v4-pro",
        "deepseek-v4-flash",
        "qwen3.6-max-preview",
        "kimi-k2.6",
        "glm-5.1",
        "qwen3.6-plus",
        "MiniMax/MiniMax-M2.7",
        "qwen3.5-flash",
        "qwen3.5-plus",
        "qwen3.5-397b-a17b",
        "MiniMax-M2.5",
        "glm-5",
        "kimi/kimi-k2.5",
        "kimi-k2.5",
        "siliconflow/deepseek-v3.2",
        "siliconflow/deepseek-v3.1-terminus",
        "siliconflow/deepseek-v3-0324",
        "siliconflow/deepseek-r1-0528",
        "kimi-k2-thinking",
        "qwen3-vl-plus",
        "qwen3-max",
        "qwen3-omni-flash-realtime",
        "qwen3-omni-flash",
        "qwen-plus",
        "qwen3-next-80b-a3b-thinking",
        "qwen3-next-80b-a3b-instruct",
        "qwen-vl-plus",
        "qwen-vl-max",
        "qwen3-coder-flash",
        "qwen-flash",
        "qwen3-coder-plus",
        "qwen-turbo",
        "deepseek-r1-0528",
        "qwen-omni-turbo-realtime",
        "qwen3-vl-30b-a3b",
        "qwen3-vl-235b-a22b",
        "qwen3-coder-480b-a35b-instruct",
        "qwen3-coder-30b-a3b-instruct",
        "qwen3-8b",
        "qwen3-32b",
        "qwen3-235b-a22b",
        "qwen3-14b",
        "qwen-omni-turbo",
        "qvq-max",
        "qwq-plus",
        "qwen-max",
        "qwen-long",
        "moonshot-kimi-k2-instruct",
        "deepseek-v3-2-exp",
        "deepseek-v3-1",
        "deepseek-r1-distill-qwen-7b",
        "deepseek-r1-distill-qwen-32b",
        "deepseek-r1-distill-qwen-14b",
        "deepseek-r1-distill-qwen-1-5b",
        "deepseek-r1-distill-llama-8b",
        "deepseek-r1-distill-llama-70b",
        "deepseek-r1",
        "deepseek-v3",
        "qwq-32b",
        "qwen2-5-omni-7b",
        "qwen2-5-coder-7b-instruct",
        "qwen2-5-coder-32b-instruct",
        "qwen-math-turbo",
        "qwen-math-plus",
        "qwen2-5-vl-7b-instruct",
        "qwen2-5-vl-72b-instruct",
        "qwen2-5-math-7b-instruct",
        "qwen2-5-math-72b-instruct",
        "qwen2-5-7b-instruct",
        "qwen2-5-72b-instruct",
        "qwen2-5-32b-instruct",
        "qwen2-5-14b-instruct",
        "qwen-plus-character",
        "qwen-doc-turbo",
        "qwen-deep-research"}},
      {"alibaba-coding-plan-cn",
       "Alibaba Coding Plan (China)",
       "openai-compatible",
       "ALIBABA_CODING_PLAN_API_KEY",
       "qwen3.7-max",
       {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-flash", "qwen3.6-plus", "qwen3.5-plus",
        "MiniMax-M2.5", "glm-5", "qwen3-coder-next", "kimi-k2.5", "qwen3-max-2026-01-23", "glm-4.7",
        "qwen3-coder-plus"}},
      {"alibaba-token-plan-cn",
       "Alibaba Token Plan (China)",
       "openai-compatible",
       "ALIBABA_TOKEN_PLAN_API_KEY",
       "qwen3.7-max",
       {"qwen3.8-max", "deepseek-v4-flash-0731", "qwen3.8-max-preview", "glm-5.2", "kimi-k2.7-code",
        "qwen3.7-plus", "qwen3.7-max", "qwen3.6-flash", "deepseek-v4-pro", "deepseek-v4-flash",
        "kimi-k2.6", "glm-5.1", "qwen3.6-plus", "MiniMax-M2.5", "glm-5", "kimi-k2.5",
        "deepseek-v3.2"}},
      {"stepfun",
       "StepFun",
       "openai-compatible",
       "STEPFUN_API_KEY",
       "step-3.7-flash",
       {"step-3.7-flash", "step-3.5-flash", "step-3.5-flash-2603", "step-2-16k", "step-1-32k"}},
      {"moonshotai-cn",
       "Moonshot AI",
       "openai-compatible",
       "MOONSHOT_API_KEY",
       "kimi-k2.6",
       {"kimi-k3", "kimi-k2.7-code-highspeed", "kimi-k2.7-code", "kimi-k2.6", "kimi-k2.5",
        "kimi-k2-thinking-turbo", "kimi-k2-thinking", "kimi-k2-turbo-preview",
        "kimi-k2-0905-preview", "kimi-k2-0711-preview"}},
      {"xiaomi",
       "Xiaomi",
       "openai-compatible",
       "XIAOMI_API_KEY",
       "mimo-v2.5-pro",
       {"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2.5-pro-ultraspeed"}},
      {"xiaomi-token-plan-cn",
       "Xiaomi Token Plan (China)",
       "openai-compatible",
       "XIAOMI_API_KEY",
       "mimo-v2.5-pro",
       {"mimo-v2.5-pro", "mimo-v2.5"}},
      {"siliconflow-cn",
       "SiliconFlow",
       "openai-compatible",
       "SILICONFLOW_CN_API_KEY",
       "zai-org/GLM-5.2",
       {"zai-org/GLM-5.2",
        "deepseek-ai/DeepSeek-V4-Pro",
        "deepseek-ai/DeepSeek-V4-Flash",
        "Pro/moonshotai/Kimi-K2.6",
        "Qwen/Qwen3.6-35B-A3B",
        "Pro/zai-org/GLM-5.1",
        "Qwen/Qwen3.5-9B",
        "Qwen/Qwen3.5-4B",
        "Qwen/Qwen3.5-122B-A10B",
        "Qwen/Qwen3.5-35B-A3B",
        "Qwen/Qwen3.5-27B",
        "Qwen/Qwen3.5-397B-A17B",
        "Pro/MiniMaxAI/MiniMax-M2.5",
        "Pro/zai-org/GLM-5",
        "stepfun-ai/Step-3.5-Flash",
        "Pro/moonshotai/Kimi-K2.5",
        "Pro/deepseek-ai/DeepSeek-V3.2",
        "deepseek-ai/DeepSeek-V3.2",
        "zai-org/GLM-4.5-Air",
        "tencent/Hunyuan-A13B-Instruct",
        "Qwen/Qwen3-VL-8B-Instruct",
        "Qwen/Qwen3-VL-32B-Thinking",
        "Qwen/Qwen3-VL-32B-Instruct",
        "Qwen/Qwen3-VL-30B-A3B-Thinking",
        "Qwen/Qwen3-VL-30B-A3B-Instruct",
        "Qwen/Qwen3-VL-235B-A22B-Thinking",
        "Qwen/Qwen3-VL-235B-A22B-Instruct",
        "Qwen/Qwen3-Coder-480B-A35B-Instruct",
        "Qwen/Qwen3-Coder-30B-A3B-Instruct",
        "Qwen/Qwen3-8B",
        "Qwen/Qwen3-32B",
        "Qwen/Qwen3-30B-A3B-Instruct-2507",
        "Qwen/Qwen3-235B-A22B-Thinking-2507",
        "Qwen/Qwen3-14B",
        "Qwen/Qwen2.5-7B-Instruct",
        "Qwen/Qwen2.5-72B-Instruct",
        "Pro/deepseek-ai/DeepSeek-V3.1-Terminus",
        "Pro/deepseek-ai/DeepSeek-V3",
        "Pro/deepseek-ai/DeepSeek-R1",
        "inclusionAI/Ling-flash-2.0",
        "deepseek-ai/DeepSeek-V3.1-Terminus",
        "deepseek-ai/DeepSeek-V3",
        "deepseek-ai/DeepSeek-R1",
        "ByteDance-Seed/Seed-OSS-36B-Instruct",
        "baidu/ERNIE-4.5-300B-A47B"}},
      {"xai",
       "xAI",
       "openai-compatible",
       "XAI_API_KEY",
       "grok-4.5",
       {"grok-4.6", "grok-4.5", "grok-4.3", "grok-build-0.1", "grok-4.20-0309-reasoning",
        "grok-4.20-0309-non-reasoning"}},
      {"openai",
       "OpenAI",
       "openai",
       "OPENAI_API_KEY",
       "gpt-5.6",
       {"gpt-5.6-terra",
        "gpt-5.6-sol",
        "gpt-5.6-luna",
        "gpt-5.6",
        "gpt-realtime-2.1",
        "gpt-5.5-pro",
        "gpt-5.5",
        "gpt-5.4-nano",
        "gpt-5.4-mini",
        "gpt-5.4-pro",
        "gpt-5.4",
        "gpt-5.3-chat-latest",
        "gpt-5.3-codex-spark",
        "gpt-5.3-codex",
        "gpt-5.2-pro",
        "gpt-5.2-chat-latest",
        "gpt-5.2",
        "gpt-5.1",
        "gpt-5-pro",
        "gpt-5-nano",
        "gpt-5-mini",
        "gpt-5",
        "o3-pro",
        "o3",
        "gpt-4.1-mini",
        "gpt-4.1",
        "gpt-4o-2024-11-20",
        "gpt-4o-2024-08-06",
        "gpt-4o",
        "gpt-4o-mini"}},
  };
  return providers;
}

// Matches both ids exactly and returns a pointer into the catalogue, or null when there is no such
// row. Unlike FindModel it does not trim, fold case or fall back to another provider, so it can
// serve as the expected side of a comparison.
const Model* FindEntry(std::string_view provider, std::string_view id) {
  for (const Provider& p : Get().providers)
    if (p.id == provider)
      for (const Model& m : p.models)
        if (m.id == id) return &m;
  return nullptr;
}

// Returns the first option of the type, or null. That is enough because the rules test also
// demands that a type occurs at most once per model.
const ReasoningOption* OptionOf(const Model& m, std::string_view type) {
  for (const ReasoningOption& o : m.reasoning_options)
    if (o.type == type) return &o;
  return nullptr;
}

// An empty string passes, since all_of holds for an empty range; the caller checks the length of
// 64 separately.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsDate(std::string_view s) {
  // The length test must come first, because it keeps s[4] and s[7] inside the text. The dashes
  // fix the layout, and parsing the text as midnight UTC leaves the judgement of month and day to
  // Time::Parse.
  return s.size() == 10 && s[4] == '-' && s[7] == '-' && Time::Parse(std::string(s) + "T00:00:00Z");
}

// Words drawn from the known set, in its order.
bool InKnownOrder(const std::vector<std::string>& words,
                  const std::vector<std::string_view>& known) {
  // The search resumes behind the last word found, so one pass rejects unknown, misplaced and
  // repeated words. With the effort list, {"low", "medium", "xhigh"} passes, while {"medium",
  // "low"} fails because "low" lies before the resume point. An empty list passes.
  auto at = known.begin();
  for (const std::string& w : words) {
    at = std::find(at, known.end(), w);
    if (at == known.end()) return false;
    // Stepping past the match is what makes a repeat fail: a second "low" would otherwise be found
    // at the same place.
    ++at;
  }
  return true;
}

// The header fields are checked for form, not for exact values, so a regenerated catalogue with a
// new hash and time still passes. The rows are compared exactly.
TEST(ShippedCatalog, HoldsTheProvidersAndModelsInOrder) {
  const Catalog& c = Get();
  EXPECT_EQ(c.schema_version, 1);
  EXPECT_TRUE(c.source.starts_with("https://")) << c.source;
  EXPECT_EQ(c.source_sha256.size(), 64u);
  EXPECT_TRUE(IsLowerHex(c.source_sha256)) << c.source_sha256;
  EXPECT_TRUE(Time::Parse(c.generated_at)) << c.generated_at;

  // Must be an ASSERT: the loop runs over the expected table and uses the same index on the
  // catalogue, which would run past the end if it were shorter.
  ASSERT_EQ(c.providers.size(), Expected().size());
  size_t models = 0;
  for (size_t i = 0; i < Expected().size(); ++i) {
    const ExpectedProvider& want = Expected()[i];
    const Provider& p = c.providers[i];
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.id, want.id);
    EXPECT_EQ(p.name, want.name);
    EXPECT_EQ(p.protocol, want.protocol);
    // Comparing against a list of one checks the name and the count together.
    EXPECT_EQ(p.env, std::vector<std::string>{std::string(want.env)});
    EXPECT_EQ(p.default_model, want.default_model);
    EXPECT_TRUE(p.api.starts_with("https://")) << p.api;
    // The views refer to ids inside the catalogue, so no strings are copied, and comparing the two
    // lists checks content, order and length at once.
    std::vector<std::string_view> ids;
    for (const Model& m : p.models) ids.push_back(m.id);
    EXPECT_EQ(ids, want.models);
    // A default model has to be one of the provider's own models, spelled the same way, since this
    // search is exact.
    EXPECT_NE(std::find(ids.begin(), ids.end(), p.default_model), ids.end());
    models += p.models.size();
  }
  // The literal totals do not depend on the table above. If a row is dropped from both the table
  // and the catalogue, the comparisons still agree but these counts fail.
  EXPECT_EQ(c.providers.size(), 14u);
  EXPECT_EQ(models, 242u);
}

// Checks relations between fields that any row has to satisfy, so a new row is covered without
// being named here. Most checks are EXPECT, which lets one run report several broken rows; the
// trace names the row.
TEST(ShippedCatalog, EveryRowKeepsTheRules) {
  // The position in these lists is the order InKnownOrder enforces, so a new effort or modality
  // has to be inserted at its proper place and not simply appended.
  const std::vector<std::string_view> efforts = {"none", "minimal", "low", "medium",
                                                 "high", "xhigh",   "max"};
  const std::vector<std::string_view> modalities = {"text", "image", "video", "pdf", "audio"};
  // The minimums start at the largest value and the maximums at 0, so the first row replaces them.
  // They are compared with exact figures after the loop.
  int64_t min_context = INT64_MAX, max_context = 0, min_output = INT64_MAX, max_output = 0;
  for (const Provider& p : Get().providers) {
    for (const Model& m : p.models) {
      SCOPED_TRACE(p.id + "/" + m.id);
      EXPECT_FALSE(m.name.empty());
      EXPECT_GE(m.context_tokens, 4096);
      EXPECT_LE(m.context_tokens, 10000000);
      EXPECT_GE(m.max_output_tokens, 1843);
      EXPECT_LE(m.max_output_tokens, 450000);
      EXPECT_LE(m.max_output_tokens, m.context_tokens);
      // The multiplication has to come before the integer division. For 4,096 it gives 36,864 / 10
      // = 3,686, whereas dividing first would give 409 * 9 = 3,681.
      EXPECT_EQ(m.auto_compact_threshold_tokens, m.context_tokens * 9 / 10);
      min_context = std::min(min_context, m.context_tokens);
      max_context = std::max(max_context, m.context_tokens);
      min_output = std::min(min_output, m.max_output_tokens);
      max_output = std::max(max_output, m.max_output_tokens);

      // The rule goes one way: options require reasoning, but a reasoning model may have none, as
      // deepseek-reasoner does.
      if (!m.reasoning) {
        EXPECT_TRUE(m.reasoning_options.empty());
      }
      std::set<std::string> types;
      for (const ReasoningOption& o : m.reasoning_options) {
        // insert reports false in second when the type is already in the set. A repeat would also
        // be hidden from the checks below, because OptionOf stops at the first match.
        EXPECT_TRUE(types.insert(o.type).second) << "repeated option " << o.type;
        EXPECT_TRUE(o.type == "toggle" || o.type == "effort" || o.type == "budget_tokens")
            << o.type;
        if (o.type == "effort") {
          EXPECT_FALSE(o.values.empty());
          EXPECT_TRUE(InKnownOrder(o.values, efforts));
        } else {
          EXPECT_TRUE(o.values.empty());
        }
        // The bounds have meaning just for a token budget, so the other types must leave them at
        // 0. The comparison of min and max that follows then holds for them as 0 <= 0.
        if (o.type != "budget_tokens") {
          EXPECT_EQ(o.min, 0);
          EXPECT_EQ(o.max, 0);
        }
        EXPECT_LE(o.min, o.max);
      }

      const ReasoningOption* budget = OptionOf(m, "budget_tokens");
      // The default is three quarters of the maximum, cut to a whole number: 262,144 gives 196,608
      // and 32,768 gives 24,576. Without a budget option, or with one whose maximum is 0, there is
      // nothing to derive it from and the default must be unset, not 0.
      if (budget && budget->max > 0)
        EXPECT_EQ(m.default_reasoning_budget_tokens, budget->max * 3 / 4);
      else
        EXPECT_FALSE(m.default_reasoning_budget_tokens);

      const ReasoningOption* effort = OptionOf(m, "effort");
      if (effort) {
        // An ASSERT because the value is dereferenced next. Its failure ends the whole test, so
        // the rows after this one are not looked at in that run.
        ASSERT_TRUE(m.default_reasoning_effort);
        EXPECT_NE(
            std::find(effort->values.begin(), effort->values.end(), *m.default_reasoning_effort),
            effort->values.end());
      } else {
        // Without an effort option a default effort would have nothing to choose from, so it must
        // be unset.
        EXPECT_FALSE(m.default_reasoning_effort);
      }

      if (m.interleaved_field) {
        EXPECT_EQ(*m.interleaved_field, "reasoning_content");
      }
      EXPECT_FALSE(m.modalities.input.empty());
      EXPECT_FALSE(m.modalities.output.empty());
      EXPECT_TRUE(InKnownOrder(m.modalities.input, modalities));
      EXPECT_TRUE(InKnownOrder(m.modalities.output, modalities));
      EXPECT_TRUE(IsDate(m.release_date)) << m.release_date;
      EXPECT_TRUE(IsDate(m.last_updated)) << m.last_updated;
      // Dates written year first with fixed width sort as text in calendar order, so no parsing is
      // needed. This relies on the two format checks above.
      EXPECT_LE(m.release_date, m.last_updated);
    }
  }
  // The range checks in the loop accept values inside the limits; these four lines demand that
  // some row actually reaches each limit. A change that moves an extreme therefore has to update
  // both places.
  EXPECT_EQ(min_context, 4096);
  EXPECT_EQ(max_context, 10000000);
  EXPECT_EQ(min_output, 1843);
  EXPECT_EQ(max_output, 450000);
}

// Spells out complete figures for rows that differ in kind: no reasoning, reasoning without
// options, and toggle, effort and budget options in several combinations. A wrong number that
// still satisfies the general rules is caught here.
TEST(ShippedCatalog, ReferenceRowsAreExact) {
  struct Row {
    std::string_view provider, model;
    int64_t context, output, threshold;
    std::vector<ReasoningOption> options;
    bool reasoning;
    // In the rows, {} for effort or budget means unset, which differs from an empty string or 0.
    std::optional<std::string> effort;
    std::optional<int64_t> budget;
  };
  // The initialisers are positional: type, values, minimum, maximum. Reordering those members
  // would silently change what the rows below say.
  const ReasoningOption toggle{"toggle", {}, 0, 0};
  const Row rows[] = {
      {"deepseek", "deepseek-chat", 1000000, 345600, 900000, {}, false, {}, {}},
      {"deepseek", "deepseek-reasoner", 1000000, 345600, 900000, {}, true, {}, {}},
      {"deepseek",
       "deepseek-v4-pro",
       1000000,
       345600,
       900000,
       {toggle, {"effort", {"high", "max"}, 0, 0}},
       true,
       "high",
       {}},
      {"alibaba-cn",
       "qwen3.7-max",
       1000000,
       58982,
       900000,
       {toggle, {"budget_tokens", {}, 0, 262144}},
       true,
       {},
       196608},
      {"alibaba-token-plan-cn",
       "qwen3.8-max",
       1000000,
       117964,
       900000,
       {toggle, {"effort", {"low", "medium", "xhigh"}, 0, 0}, {"budget_tokens", {}, 0, 262144}},
       true,
       "medium",
       196608},
      {"openai",
       "gpt-5.6",
       1050000,
       115200,
       945000,
       {{"effort", {"none", "low", "medium", "high", "xhigh", "max"}, 0, 0}},
       true,
       "xhigh",
       {}},
      {"openai", "gpt-4o", 128000, 14745, 115200, {}, false, {}, {}},
      {"minimax-cn", "MiniMax-M3", 1000000, 115200, 900000, {toggle}, true, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.provider) + "/" + std::string(row.model));
    const Model* m = FindEntry(row.provider, row.model);
    // Stops before the pointer is used if the row has vanished from the catalogue.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->context_tokens, row.context);
    EXPECT_EQ(m->max_output_tokens, row.output);
    EXPECT_EQ(m->auto_compact_threshold_tokens, row.threshold);
    EXPECT_EQ(m->reasoning, row.reasoning);
    // The options are compared as a sequence, so their order counts: toggle comes before effort,
    // and effort before the budget.
    EXPECT_EQ(m->reasoning_options, row.options);
    EXPECT_EQ(m->default_reasoning_effort, row.effort);
    EXPECT_EQ(m->default_reasoning_budget_tokens, row.budget);
  }
}

TEST(ShippedCatalog, SharedModelIdsBelongToTheFirstProviderWhenBare) {
  // The map sorts by id, but the provider list under an id is filled in catalogue order, so its
  // front is the provider that should own the bare id.
  std::map<std::string, std::vector<std::string>> owners;  // model id -> providers in order
  for (const Provider& p : Get().providers)
    for (const Model& m : p.models) owners[m.id].push_back(p.id);
  std::vector<std::string> shared;
  for (const auto& [id, providers] : owners) {
    // An id with a single owner cannot show which provider is preferred, so it is left out.
    if (providers.size() < 2) continue;
    shared.push_back(id);
    auto found = FindModel("", id);
    ASSERT_TRUE(found) << id;
    // Compares by value, so the check tells owners apart where their entries for the id differ.
    EXPECT_EQ(*found, *FindEntry(providers.front(), id))
        << id << " should be " << providers.front() << "'s";
  }
  // Fixes the number of shared ids, which also keeps the loop above from passing with nothing to
  // check. Spelling counts in this map: "zai-org/GLM-5.2" is a different id from "glm-5.2".
  EXPECT_EQ(shared.size(), 22u);
  EXPECT_EQ(owners["glm-5.2"], (std::vector<std::string>{"zhipuai", "zhipuai-coding-plan",
                                                         "alibaba-cn", "alibaba-token-plan-cn"}));
}

}  // namespace
}  // namespace orv::agent::modelcatalog
