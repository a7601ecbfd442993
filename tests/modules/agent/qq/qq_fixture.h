/*
 * Each test gets the Manager service attached to its run context, with both base URLs set to the
 * fixture's fake before the manager is fetched and attached. A test inserts a channel row with
 * AddChannel, drives the manager, and reads back what was persisted through StoredConfig. TearDown
 * stops the manager while the fake still exists.
 */
#pragma once
// The run context of the built-in runtime's tests, with the QQ manager pointed at a fake QQ
// platform and short waits.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/qq_platform.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/qq/manager.h"
#include "modules/agent/runtime/zede/run_context_fixture.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"

namespace orv::test {

class QQTest : public RunContextTest {
 protected:
  void SetUp() override {
    RunContextTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function; without this check the
    // lines below would run on a half-built context.
    if (HasFatalFailure()) return;
    mc_.settings.Sys.Extra["qq_token_base_url"] = platform_.URL();
    mc_.settings.Sys.Extra["qq_api_base_url"] = platform_.URL();
    manager_ = &mc_.Service<agent::qq::Manager>();
    manager_->Attach(mc_);
    agent::qq::Options options;
    options.connect_wait = std::chrono::seconds(5);
    options.retry_waits = {std::chrono::milliseconds(20)};
    options.stream_interval = std::chrono::milliseconds(30);
    manager_->SetOptions(options);
  }
  void TearDown() override {
    // Still null when SetUp returned early.
    if (manager_) manager_->Stop();
  }

  agent::model::Channel AddChannel(Json config, std::string role_id = "default-assistant") {
    agent::model::Channel c;
    c.user_id = 1;
    c.name = "bot";
    c.channel_type = "qq";
    c.config_json = json::Dump(config);
    c.is_enabled = true;
    c.role_id = std::move(role_id);
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ChannelModel(), c,
                                  {"user_id", "name", "channel_type", "config_json", "is_enabled", "role_id"}));
    return c;
  }
  static Json Credentials(Json extra = Json::object()) {
    Json config = {{"app_id", "app-1"}, {"app_secret", "secret-1"}};
    // Entries in extra win: {"app_id": "app-2"} gives app-2 and keeps secret-1.
    for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
    return config;
  }
  Json StoredConfig(int64_t channel_id) {
    auto c = db::FindById(DB(), agent::model::ChannelModel(), channel_id);
    EXPECT_TRUE(c);
    // A missing row fails the test but yields a null Json instead of dereferencing nothing.
    return c ? *json::Parse(c->config_json) : Json();
  }

  fakes::QQPlatform platform_;
  agent::qq::Manager* manager_ = nullptr;
};

}  // namespace orv::test
