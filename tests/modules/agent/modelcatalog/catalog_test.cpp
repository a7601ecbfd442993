/*
 * Checks the catalogue's lookups, the figures derived from a model, the JSON capability answer and
 * the decoder. Most lookup tests run a table of provider and model ids; the id lookups are
 * compared with entries read straight from Get() by exact id, so the expected side does not pass
 * through the matching under test. Many expected figures are literals taken from the shipped data,
 * so editing that data can fail these tests just as a code change can. The decoder tests feed in
 * their own text and do not touch Get().
 */
#include "modules/agent/modelcatalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/json/json.h"

namespace orv::agent::modelcatalog {
namespace {

// The entry a provider lists under a model id, as the file holds it.
const Model& Entry(std::string_view provider, std::string_view id) {
  // Compares both ids exactly, without trimming or case folding, so callers must spell them as the
  // catalogue does.
  for (const Provider& p : Get().providers)
    if (p.id == provider)
      for (const Model& m : p.models)
        if (m.id == id) return m;
  // ADD_FAILURE marks the test as failed but does not leave the function, so a reference must
  // still be returned. The empty model is static because a reference to a local one would dangle.
  ADD_FAILURE() << "no entry " << provider << " / " << id;
  static const Model kNone;
  return kNone;
}

TEST(ModelCatalog, FindModelResolvesCompositeBareAndPrefixedIds) {
  // Shared ids are told apart by their limits, which differ between these providers.
  ASSERT_NE(Entry("alibaba-cn", "glm-5.2"), Entry("zhipuai", "glm-5.2"));
  ASSERT_NE(Entry("alibaba-cn", "MiniMax-M2.5"), Entry("minimax-cn", "MiniMax-M2.5"));

  // The inputs vary in blanks and letter case, while owner and id keep the catalogue's spelling
  // because Entry matches literally. A bare id goes to the first provider that lists it: glm-5.2
  // with no provider, or with an unknown one, gives the zhipuai entry and not the alibaba-cn one.
  struct Case {
    std::string_view provider, model;
    std::string_view owner, id;  // the entry found; empty owner: nothing found
  } cases[] = {
      {" DeepSeek ", "DEEPSEEK-CHAT", "deepseek", "deepseek-chat"},
      {"", "\tdeepseek-chat\n", "deepseek", "deepseek-chat"},
      {"alibaba-cn", "glm-5.2", "alibaba-cn", "glm-5.2"},
      {"", "glm-5.2", "zhipuai", "glm-5.2"},
      {"no-such-provider", "glm-5.2", "zhipuai", "glm-5.2"},
      {"", "minimax-m2.5", "minimax-cn", "MiniMax-M2.5"},
      {"ALIBABA-CN", "minimax-m2.5", "alibaba-cn", "MiniMax-M2.5"},
      // A composite key given as the model id.
      {"", "deepseek/deepseek-chat", "deepseek", "deepseek-chat"},
      {"", "alibaba-cn/GLM-5.2", "alibaba-cn", "glm-5.2"},
      {"", "siliconflow-cn/zai-org/GLM-5.2", "siliconflow-cn", "zai-org/GLM-5.2"},
      // Ids that hold "/" themselves, bare and under their provider.
      {"", " pro/deepseek-ai/deepseek-r1 ", "siliconflow-cn", "Pro/deepseek-ai/DeepSeek-R1"},
      {"siliconflow-cn", "ZAI-ORG/glm-5.2", "siliconflow-cn", "zai-org/GLM-5.2"},
      // A routing prefix before a known id.
      {"", "any-prefix/deepseek-chat", "deepseek", "deepseek-chat"},
      {"my-gateway", "Some/Route/DeepSeek-Chat", "deepseek", "deepseek-chat"},
      // Near misses.
      {"", "deepseek-chat-x", "", ""},
      {"deepseek", "prefixdeepseek-chat", "", ""},
      {"deepseek", "deepseek-chat/", "", ""},
      {"deepseek", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " | " + std::string(c.model));
    auto found = FindModel(c.provider, c.model);
    // A near miss must find nothing rather than the closest id. The continue is needed because
    // Entry would itself report a failure for an empty owner.
    if (c.owner.empty()) {
      EXPECT_FALSE(found);
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the next line from dereferencing an empty
    // result.
    ASSERT_TRUE(found);
    // Whole models are compared by value. Two providers can list the same id, and the inequality
    // checks at the top are what make a match here prove the right owner for those ids.
    EXPECT_EQ(*found, Entry(c.owner, c.id));
  }
}

// The id is trimmed and case-folded but then matched as a whole: "siliconflow" is just the start
// of "siliconflow-cn" and finds nothing.
TEST(ModelCatalog, ProvidersAreFoundByIdIgnoringCaseAndBlanks) {
  auto p = ProviderByID("  SiliconFlow-CN ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "siliconflow-cn");
  EXPECT_EQ(p->default_model, "zai-org/GLM-5.2");
  EXPECT_FALSE(ProviderByID("siliconflow"));
  EXPECT_FALSE(ProviderByID(""));

  // The list keeps catalogue order, which matters beyond display because the first provider
  // listing a bare id owns it.
  std::vector<Provider> all = Providers();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all.front().id, "zhipuai");
  EXPECT_EQ(all.back().id, "openai");
  EXPECT_EQ(all.back().protocol, "openai");
}

// The result is the smaller of the model's own output limit and context minus used minus 4,096,
// raised to at least 1 for a known model. For gpt-4o that is 128,000 - 120,000 - 4,096 = 3,904. An
// unknown model gives 0, so 0 means "not found" and 1 means "found but full".
TEST(ModelCatalog, EffectiveMaxOutputLeavesRoomInTheContext) {
  struct Case {
    std::string_view provider, model;
    int64_t used, want;
  } cases[] = {
      {"deepseek", "deepseek-chat", 0, 345600},
      {"deepseek", "deepseek-chat", 600000, 345600},  // the model's own limit is smaller
      {"deepseek", "deepseek-chat", 700000, 295904},  // 1,000,000 - 700,000 - 4,096
      {"deepseek", "deepseek-chat", 995903, 1},
      {"deepseek", "deepseek-chat", 995904, 1},  // no room left: still one token
      {"deepseek", "deepseek-chat", 5000000, 1},
      {"", "Gateway/DeepSeek-Chat", 700000, 295904},
      {"alibaba-cn", "qwen3.7-max", 0, 58982},
      {"openai", "gpt-4o", 120000, 3904},
      {"deepseek", "no-such-model", 0, 0},
      {"", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " used " + std::to_string(c.used));
    EXPECT_EQ(EffectiveMaxOutput(c.provider, c.model, c.used), c.want);
  }
}

// An effort default is written under two keys with the same value, a budget default under its own
// key, and thinking_enabled comes with any reasoning model. A model that does not reason and an
// unknown model both give an empty object rather than null or thinking_enabled set to false.
TEST(ModelCatalog, ThinkingDefaultsFollowTheModelsDefaults) {
  struct Case {
    std::string_view provider, model;
    Json want;
  } cases[] = {
      {"deepseek",
       "deepseek-v4-pro",
       {{"reasoning_effort", "high"}, {"thinking_effort", "high"}, {"thinking_enabled", true}}},
      {"deepseek", "deepseek-reasoner", {{"thinking_enabled", true}}},
      {"alibaba-cn",
       "qwen3.7-max",
       {{"thinking_budget_tokens", 196608}, {"thinking_enabled", true}}},
      {"alibaba-token-plan-cn",
       "qwen3.8-max",
       {{"reasoning_effort", "medium"},
        {"thinking_budget_tokens", 196608},
        {"thinking_effort", "medium"},
        {"thinking_enabled", true}}},
      {"openai",
       "gpt-5.6",
       {{"reasoning_effort", "xhigh"}, {"thinking_effort", "xhigh"}, {"thinking_enabled", true}}},
      {"minimax-cn", "MiniMax-M3", {{"thinking_enabled", true}}},
      {"deepseek", "deepseek-chat", Json::object()},
      {"openai", "gpt-4o", Json::object()},
      {"deepseek", "no-such-model", Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + std::string(c.model));
    // Comparing the dumped text checks keys and values together, so an extra key fails as well as
    // a wrong value.
    EXPECT_EQ(json::Dump(ThinkingDefaults(c.provider, c.model)), json::Dump(c.want));
  }
}

TEST(ModelCatalog, CompactThresholdIsNineTenthsOfTheContextOrTheDefault) {
  EXPECT_EQ(CompactThreshold("deepseek", "deepseek-chat"), 900000);
  EXPECT_EQ(CompactThreshold("", "gpt-5.6"), 945000);
  EXPECT_EQ(CompactThreshold("", "qwen-math-plus"), 3686);
  // The literal 270000 fixes the value of the default, while the next line ties the same fallback
  // to its named constant.
  EXPECT_EQ(CompactThreshold("deepseek", "no-such-model"), 270000);
  EXPECT_EQ(CompactThreshold("", ""), kDefaultCompactThreshold);
}

// Each entry appears under "provider/id" and each distinct id once more on its own, where it holds
// the record of the first provider listing it.
TEST(ModelCatalog, CapabilityMapKeysRawIdsAndTheFirstProviderOwnsBareIds) {
  Json caps = CapabilitiesResponse();
  EXPECT_EQ(caps["default_auto_compact_threshold_tokens"], 270000);
  const Json& models = caps["models"];

  EXPECT_EQ(models["deepseek-chat"], models["deepseek/deepseek-chat"]);
  EXPECT_EQ(models["glm-5.2"], models["zhipuai/glm-5.2"]);
  // This inequality gives the line above its meaning: if both providers had equal records, the
  // bare key could belong to either.
  EXPECT_NE(models["glm-5.2"], models["alibaba-cn/glm-5.2"]);
  EXPECT_EQ(models["alibaba-cn/glm-5.2"]["context_tokens"], 202752);
  EXPECT_TRUE(models.contains("siliconflow-cn/zai-org/GLM-5.2"));
  EXPECT_TRUE(models.contains("zai-org/GLM-5.2"));
  // Unlike the lookups, map keys are not case-folded, so a client has to use the exact spelling.
  EXPECT_FALSE(models.contains("siliconflow-cn/zai-org/glm-5.2"));
  EXPECT_FALSE(models.contains("minimax-m2.5"));

  // One key per provider entry and one per distinct id.
  std::set<std::string> ids;
  // Ids may contain "/" themselves, so a bare id could in principle equal another entry's
  // composite key and the two would merge. The exact total shows that no such clash exists in the
  // data.
  size_t entries = 0;
  for (const Provider& p : Get().providers) {
    entries += p.models.size();
    for (const Model& m : p.models) ids.insert(m.id);
  }
  EXPECT_EQ(models.size(), entries + ids.size());

  // Keys in ascending byte order, as every map answer writes them.
  std::vector<std::string> keys;
  for (auto it = models.begin(); it != models.end(); ++it) keys.push_back(it.key());
  // Strings compare byte by byte, so upper case sorts ahead of lower case and "MiniMax-M3" comes
  // before "alibaba-cn/glm-5.2".
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(ModelCatalog, CapabilityRecordsDescribeTheThinkingControls) {
  Json caps = CapabilitiesResponse();
  const Json& models = caps["models"];

  // A reasoning model without options cannot be steered, but thinks by default.
  EXPECT_EQ(json::Dump(models["deepseek/deepseek-reasoner"]),
            json::Dump(Json{{"auto_compact_threshold_tokens", 900000},
                            {"context_tokens", 1000000},
                            {"default_reasoning_budget_tokens", 0},
                            {"max_output_tokens", 345600},
                            {"reasoning", true},
                            {"reasoning_options", Json::array()},
                            {"thinking",
                             {{"default_budget_tokens", 0},
                              {"default_effort", ""},
                              {"default_enabled", true},
                              {"efforts", Json::array()},
                              {"enabled", false},
                              {"toggle", false}}}}));

  // This model has all three kinds of option, so one record shows how toggle, effort and budget
  // appear together. Its default budget is three quarters of the maximum: 262,144 * 3 / 4 =
  // 196,608.
  const Json& qwen = models["alibaba-token-plan-cn/qwen3.8-max"];
  EXPECT_EQ(json::Dump(qwen["reasoning_options"]),
            R"([{"type":"toggle"},{"type":"effort","values":["low","medium","xhigh"]},)"
            R"({"type":"budget_tokens","max":262144}])");
  EXPECT_EQ(qwen["default_reasoning_budget_tokens"], 196608);
  EXPECT_EQ(json::Dump(qwen["thinking"]),
            R"({"default_budget_tokens":196608,"default_effort":"medium","default_enabled":true,)"
            R"("efforts":["low","medium","xhigh"],"enabled":true,"toggle":true})");

  // A lower bound of 128 is written out here, whereas the budget option above, whose minimum is 0,
  // has no "min" member.
  EXPECT_EQ(json::Dump(models["siliconflow-cn/zai-org/GLM-5.2"]["reasoning_options"]),
            R"([{"type":"toggle"},{"type":"budget_tokens","min":128,"max":32768}])");

  // An effort list alone is enough to make thinking controllable, so enabled is true although
  // there is no on/off toggle.
  const Json& gpt = models["openai/gpt-5.6"]["thinking"];
  EXPECT_EQ(gpt["enabled"], true);
  EXPECT_EQ(gpt["toggle"], false);
  EXPECT_EQ(gpt["default_effort"], "xhigh");
  EXPECT_EQ(json::Dump(gpt["efforts"]), R"(["none","low","medium","high","xhigh","max"])");

  const Json& plain = models["gpt-4o"];
  EXPECT_EQ(plain["reasoning"], false);
  EXPECT_EQ(json::Dump(plain["thinking"]["efforts"]), "[]");
  EXPECT_EQ(plain["thinking"]["enabled"], false);
  EXPECT_EQ(plain["thinking"]["default_enabled"], false);
}

// Decoding is all or nothing: one member of the wrong type anywhere discards the whole document,
// including providers that were well formed. Numbers must be whole and fit a signed 64-bit
// integer, so 1.5, 1e30 and 18446744073709551615 are refused instead of being cut or wrapped.
TEST(ModelCatalogDecode, MalformedDocumentsGiveAnEmptyCatalogue) {
  const char* documents[] = {
      "",
      "not json",
      R"({"schema_version": 1, "providers": [)",
      "[]",
      R"("catalog")",
      R"({"schema_version": "1"})",
      R"({"providers": {"id": "a"}})",
      R"({"providers": ["a"]})",
      R"({"providers": [{"id": 7}]})",
      R"({"providers": [{"id": "a", "env": "A_KEY"}]})",
      R"({"providers": [{"id": "a", "models": [{"id": "m", "context_tokens": "big"}]}]})",
      R"({"providers": [{"id": "a", "models": [{"id": "m", "context_tokens": 1.5}]}]})",
      R"({"providers": [{"id": "a", "models": [{"id": "m", "reasoning": "yes"}]}]})",
      R"({"providers": [{"models": [{"reasoning_options": [{"type": 1}]}]}]})",
      R"({"providers": [{"id": "a", "models": [{"id": "m", "modalities": {"input": [1]}}]}]})",
      R"({"providers": [{"id": "a", "models": [{"id": "m", "max_output_tokens": 1e30}]}]})",
      R"({"providers": [{"models": [{"max_output_tokens": 18446744073709551615}]}]})",
  };
  for (const char* text : documents) {
    SCOPED_TRACE(text);
    Catalog c = Decode(text);
    // The empty catalogue still reports version 1, even for input that gives no version or a
    // malformed one.
    EXPECT_EQ(c.schema_version, 1);
    EXPECT_TRUE(c.providers.empty());
    EXPECT_TRUE(c.source.empty());
  }
}

// Null and absent are treated alike, in contrast to a wrong type, which rejects the document.
// Strings and lists become empty, numbers 0, and optional members stay unset.
TEST(ModelCatalogDecode, MissingAndNullMembersReadAsEmptyValues) {
  Catalog c = Decode(R"({"schema_version": 1, "source": null, "providers": [
      {"id": "p", "env": null, "models": [
        {"id": "m", "reasoning": true, "default_reasoning_effort": null, "interleaved": null,
         "reasoning_options": [{"type": "budget_tokens", "max": 1024}],
         "default_reasoning_budget_tokens": 768, "context_tokens": 8192}]}]})");
  // The size checks use ASSERT because the elements are indexed right after them.
  ASSERT_EQ(c.providers.size(), 1u);
  const Provider& p = c.providers[0];
  EXPECT_TRUE(p.env.empty());
  EXPECT_TRUE(p.name.empty());
  ASSERT_EQ(p.models.size(), 1u);
  const Model& m = p.models[0];
  EXPECT_TRUE(m.reasoning);
  EXPECT_FALSE(m.default_reasoning_effort);
  EXPECT_EQ(m.default_reasoning_budget_tokens, 768);
  EXPECT_FALSE(m.interleaved_field);
  ASSERT_EQ(m.reasoning_options.size(), 1u);
  // The option gives just a maximum, so its minimum reads as 0.
  EXPECT_EQ(m.reasoning_options[0].min, 0);
  EXPECT_EQ(m.reasoning_options[0].max, 1024);
  EXPECT_EQ(m.context_tokens, 8192);
  EXPECT_EQ(m.max_output_tokens, 0);
  EXPECT_TRUE(m.modalities.input.empty());
}

}  // namespace
}  // namespace orv::agent::modelcatalog
