/*
 * Tests how model providers are kept in the database and chosen from it: syncing the
 * remote-managed provider, setting defaults, and working out which provider and model a
 * configuration refers to. The fixture opens a seeded database, AddProvider inserts rows directly,
 * and Sync goes through the code under test. Results are mostly compared through Shape, which
 * turns a provider's models into a short string. Several cases depend on the order in which rows
 * are inserted, so the setup lines should not be rearranged.
 */
#include <gtest/gtest.h>

#include "modules/agent/model/provider.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/modelsource/modelsource.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"

namespace orv::test {
namespace {

namespace ms = agent::modelsource;
using agent::model::ModelConfig;
using agent::model::Provider;

// GoogleTest builds a new fixture for each test, so tests do not see each other's rows. Within one
// test the rows stay until Reset is called.
class ModelSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = &seeded_.Open(); }
  // Empties the provider tables, for the next case of a table.
  void Reset() {
    // Models go first because they refer to providers by provider_id; the other order would leave
    // them pointing at missing rows for a moment.
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_model_configs"));
    ASSERT_TRUE(db_->Exec("DELETE FROM agent_model_providers"));
  }

  // A provider row with the given flags and models (the first listed model is not default).
  Provider AddProvider(const std::string& catalog_id, bool is_default, bool enabled, const std::string& key,
                       const std::vector<std::pair<std::string, bool>>& models = {}) {
    // Writes the rows directly instead of using the sync, so tests can set up states such as
    // several default providers at once.
    Provider p;
    p.catalog_id = catalog_id;
    p.name = catalog_id.empty() ? "custom" : catalog_id;
    p.base_url = "http://127.0.0.1:9/v1";
    p.api_key = key;
    p.provider_type = "openai-compatible";
    p.is_default = is_default;
    p.is_enabled = enabled;
    // The provider has to be inserted before its models, because they copy p.id, which the insert
    // fills in.
    EXPECT_TRUE(db::InsertColumns(*db_, agent::model::ProviderModel(), p,
                                  {"catalog_id", "name", "base_url", "api_key", "provider_type", "is_default",
                                   "is_enabled"}));
    for (const auto& [id, is_default_model] : models) {
      ModelConfig m;
      m.provider_id = p.id;
      m.name = id;
      m.model_id = id;
      m.is_default = is_default_model;
      EXPECT_TRUE(db::InsertColumns(*db_, agent::model::ModelConfigModel(), m,
                                    {"provider_id", "name", "model_id", "is_default"}));
      // The returned provider carries the inserted models, so a test can refer to a model by its
      // row id.
      p.models.push_back(m);
    }
    return p;
  }

  Provider Sync(const std::vector<std::string>& names, const std::string& initial_default) {
    auto p = ms::SyncRemoteManaged(*db_, names, initial_default);
    // On an error the test is marked as failed and an empty provider is returned, so callers can
    // use the result without checking it.
    EXPECT_TRUE(p) << p.error().message;
    return p.value_or(Provider{});
  }

  // "m1*,m2": the model ids in id order, the default ones starred.
  static std::string Shape(const Provider& p) {
    std::string out;
    for (const auto& m : p.models) out += (out.empty() ? "" : ",") + m.model_id + (m.is_default ? "*" : "");
    return out;
  }

  SeededDB seeded_;
  // Points into seeded_, which owns the database; it is set in SetUp and not freed here.
  db::Database* db_ = nullptr;
};

// Names are trimmed, blanks and repeats are dropped, and the initial default is trimmed before it
// is matched: four names become m1 and m2, with m2 as default.
TEST_F(ModelSourceTest, FirstSyncCreatesTheProviderWithCleanedNames) {
  Provider p = Sync({" m1 ", "m1", "", "m2"}, " m2 ");
  EXPECT_EQ(Shape(p), "m1,m2*");
  EXPECT_EQ(p.catalog_id, "tobrin-ai");
  EXPECT_EQ(p.name, "OrvaneAI");
  EXPECT_EQ(p.provider_type, "remote-managed");
  EXPECT_TRUE(p.is_enabled);
  EXPECT_TRUE(p.is_default);
  EXPECT_EQ(p.base_url, "");
  EXPECT_EQ(p.api_key, "");
  EXPECT_TRUE(ms::IsRemoteManaged(p));
}

TEST_F(ModelSourceTest, AnUnknownInitialDefaultFallsToTheFirstName) {
  EXPECT_EQ(Shape(Sync({"m1", "m2"}, "m9")), "m1*,m2");
}

// The current default stays if it is still listed, so m2 survives although m9 is asked for. If it
// was dropped, the later initial default takes over when listed (m3), and otherwise the first name
// does (m2).
TEST_F(ModelSourceTest, LaterSyncsKeepRowsAndRepairTheDefault) {
  struct Case {
    std::string first_default;
    std::string later_initial;
    std::string want;
  };
  for (const Case& c : {Case{"m2", "m9", "m2*,m3"}, Case{"m1", "m3", "m2,m3*"}, Case{"m1", "m9", "m2*,m3"},
                        Case{"m1", "", "m2*,m3"}}) {
    SCOPED_TRACE(c.first_default + " then " + c.later_initial);
    Reset();
    Provider first = Sync({"m1", "m2"}, c.first_default);
    // Someone renamed the provider in the database; the sync puts its name back.
    ASSERT_TRUE(db_->Exec("UPDATE agent_model_providers SET name = 'x', is_enabled = 0"));
    Provider later = Sync({"m2", "m3"}, c.later_initial);
    EXPECT_EQ(Shape(later), c.want);
    EXPECT_EQ(later.id, first.id);
    EXPECT_EQ(later.name, "OrvaneAI");
    EXPECT_TRUE(later.is_enabled);
    // In the first result m2 is second, after m1; once m1 is gone it is first. The equal ids show
    // that the row was updated in place, not deleted and inserted again.
    EXPECT_EQ(later.models[0].id, first.models[1].id) << "m2 keeps its row";
  }
}

// An empty list is taken at its word and is not treated as "no change".
TEST_F(ModelSourceTest, AnEmptyListDropsEveryModel) {
  Sync({"m1", "m2"}, "m1");
  EXPECT_EQ(Shape(Sync({}, "m1")), "");
}

TEST_F(ModelSourceTest, DefaultFlagIsDecidedOnlyAtCreation) {
  // An enabled default provider without a key does not count as one in use.
  AddProvider("", true, true, "");
  EXPECT_TRUE(Sync({"m1"}, "").is_default);

  // The flag is decided when the provider row is created, so the row of the first half has to go
  // before the second half can test creation again.
  Reset();
  AddProvider("", true, true, "sk-1");
  EXPECT_FALSE(Sync({"m1"}, "").is_default);
  // Later syncs leave the flag as it is.
  ASSERT_TRUE(db_->Exec("UPDATE agent_model_providers SET is_default = 1 WHERE catalog_id = 'tobrin-ai'"));
  EXPECT_TRUE(Sync({"m1"}, "").is_default);
}

// Covers the order of calls as well: before the first sync there is no provider to change, and the
// call reports that as an error.
TEST_F(ModelSourceTest, SetDefaults) {
  auto before = ms::SetRemoteManagedDefaults(*db_, true, "m1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message, ms::kNotSynced);

  Provider other = AddProvider("", true, true, "sk-1");
  Sync({"m1", "m2"}, "m1");
  auto unknown = ms::SetRemoteManagedDefaults(*db_, true, "m9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, ms::kNoSuchRemoteModel);
  // Making the remote provider the default clears the flag of the others. With an unknown model
  // the whole change must be undone, or no default provider would be left.
  EXPECT_TRUE(db::FindById(*db_, agent::model::ProviderModel(), other.id)->is_default) << "rolled back";

  auto set = ms::SetRemoteManagedDefaults(*db_, true, " m2 ");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_TRUE(set->is_default);
  EXPECT_EQ(Shape(*set), "m1,m2*");
  EXPECT_FALSE(db::FindById(*db_, agent::model::ProviderModel(), other.id)->is_default);

  // false clears the flag without choosing another default provider; no flag leaves it.
  EXPECT_FALSE(ms::SetRemoteManagedDefaults(*db_, false, "")->is_default);
  EXPECT_FALSE(db::FindById(*db_, agent::model::ProviderModel(), other.id)->is_default);
  // Without a flag the call can still choose a model, and the provider keeps the false set just
  // before.
  EXPECT_FALSE(ms::SetRemoteManagedDefaults(*db_, std::nullopt, "m1")->is_default);
}

// Among enabled default providers the earliest row wins, so the disabled one with model a is
// passed over and the one with b, c and d beats the later one.
TEST_F(ModelSourceTest, DefaultProviderAndModel) {
  EXPECT_FALSE(ms::DefaultProvider(*db_));
  AddProvider("", true, false, "sk", {{"a", true}});
  Provider enabled = AddProvider("", true, true, "sk", {{"b", false}, {"c", true}, {"d", true}});
  AddProvider("", true, true, "sk", {{"e", true}});
  auto p = ms::DefaultProvider(*db_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, enabled.id);
  EXPECT_EQ(ms::DefaultModel(*p), "c");
  // Changes the copy in memory alone, which is enough because DefaultModel looks at the provider
  // it is given. With no model flagged it falls back to the first, and with no models to an empty
  // string.
  p->models[1].is_default = p->models[2].is_default = false;
  EXPECT_EQ(ms::DefaultModel(*p), "b");
  EXPECT_EQ(ms::DefaultModel(Provider{}), "");
}

// A valid model_config_id decides first, then the name, then the default provider. Both enabled
// providers list deepseek-chat, so the id gives deepseek while the name gives the default,
// alibaba-cn. The fractional id shows that the number is cut, not rounded.
TEST_F(ModelSourceTest, ModelReferenceOfAConfiguration) {
  Provider deepseek = AddProvider("deepseek", false, true, "sk", {{"deepseek-chat", true}});
  AddProvider("zhipuai", false, false, "sk", {{"glm-5.2", true}});
  AddProvider("alibaba-cn", true, true, "sk", {{"glm-5.2", true}, {"deepseek-chat", false}});
  struct Case {
    Json config;
    std::string provider, model;
  };
  const Case cases[] = {
      {{{"model_config_id", deepseek.models[0].id}}, "deepseek", "deepseek-chat"},
      {{{"model_config_id", static_cast<double>(deepseek.models[0].id) + 0.7}}, "deepseek", "deepseek-chat"},
      // An id of no model, or not a positive number, counts as absent.
      {{{"model_config_id", 9999}, {"model_id", "x"}}, "", "x"},
      {{{"model_config_id", "1"}, {"model_id", "x"}}, "", "x"},
      {{{"model_config_id", -1}}, "alibaba-cn", "glm-5.2"},
      // The enabled default provider wins; a disabled one is never taken.
      {{{"model_name", " deepseek-chat "}}, "alibaba-cn", "deepseek-chat"},
      {{{"model_name", ""}, {"model_id", "glm-5.2"}}, "alibaba-cn", "glm-5.2"},
      {{{"model_name", "deepseek-chat"}, {"model_source", " Remote "}}, "", "deepseek-chat"},
      {{{"model_name", "nowhere"}}, "", "nowhere"},
      {Json::object(), "alibaba-cn", "glm-5.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Dump(c.config));
    auto ref = ms::ModelCatalogRef(*db_, c.config);
    EXPECT_EQ(ref.provider, c.provider);
    EXPECT_EQ(ref.model, c.model);
  }
}

// With no model named, the configuration refers to the default provider's default model,
// deepseek-v4-pro, and takes its effort defaults. A value already present stays, even when it is
// false.
TEST_F(ModelSourceTest, ThinkingDefaultsFillOnlyMissingKeys) {
  AddProvider("deepseek", true, true, "sk", {{"deepseek-v4-pro", true}, {"deepseek-chat", false}});
  Json config = {{"thinking_enabled", false}};
  ms::ApplyThinkingDefaults(*db_, config);
  EXPECT_EQ(config["thinking_enabled"], false);
  EXPECT_EQ(config["thinking_effort"], "high");
  EXPECT_EQ(config["reasoning_effort"], "high");

  // deepseek-chat has no thinking defaults, so the configuration must come back without added
  // keys.
  Json plain = {{"model_name", "deepseek-chat"}};
  ms::ApplyThinkingDefaults(*db_, plain);
  EXPECT_EQ(plain, Json({{"model_name", "deepseek-chat"}}));
}

}  // namespace
}  // namespace orv::test
