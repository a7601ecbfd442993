#pragma once
// A module context over a seeded database in a temporary data folder, with no model provider
// and the remote platform switched off: each test adds what its runs need.
#include <gtest/gtest.h>

#include "common/contract/context.h"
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

  TempDir data_;
  ScopedEnv env_;
  SeededDB seeded_;
  contract::ModuleContext mc_;
};

}  // namespace orv::test
