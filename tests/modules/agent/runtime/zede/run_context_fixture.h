#pragma once
// A module context over a seeded database in a temporary data folder, with no model provider
// and the remote platform switched off: each test adds what its runs need.
#include <gtest/gtest.h>

#include "common/contract/context.h"
#include "common/secret/secret.h"
#include "modules/agent/model/provider.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {

class RunContextTest : public ::testing::Test {
 protected:
  RunContextTest() : env_("LOCALAPPDATA", data_.path().c_str()) {}

  void SetUp() override {
    auto h = seeded_.TryOpen();
    ASSERT_TRUE(h) << h.error().message;
    mc_.db = *h;
    mc_.settings.Sys.Extra["remote_platform_url"] = "";
    mc_.settings.Sys.Extra["ai_gateway_url"] = "";
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_model_configs"));
    ASSERT_TRUE(DB().Exec("DELETE FROM agent_model_providers"));
  }

  db::Database& DB() { return *mc_.db; }

  // The default provider (an OpenAI-compatible one at base_url, key "sk-fake") and its one
  // default model.
  void AddProvider(const std::string& base_url, const std::string& catalog_id, const std::string& model_id) {
    agent::model::Provider p;
    p.catalog_id = catalog_id;
    p.name = "fake";
    p.base_url = base_url;
    p.api_key = *secret::Seal(mc_.Service<secret::KeyCache>(), "sk-fake");
    p.provider_type = "openai-compatible";
    p.is_default = true;
    p.is_enabled = true;
    ASSERT_TRUE(db::InsertColumns(DB(), agent::model::ProviderModel(), p,
                                  {"catalog_id", "name", "base_url", "api_key", "provider_type", "is_default",
                                   "is_enabled"}));
    agent::model::ModelConfig m;
    m.provider_id = p.id;
    m.is_default = true;
    m.name = model_id;
    m.model_id = model_id;
    ASSERT_TRUE(db::InsertColumns(DB(), agent::model::ModelConfigModel(), m,
                                  {"provider_id", "name", "model_id", "is_default"}));
  }

  TempDir data_;
  ScopedEnv env_;
  SeededDB seeded_;
  orv::contract::ModuleContext mc_;
};

}  // namespace orv::test
