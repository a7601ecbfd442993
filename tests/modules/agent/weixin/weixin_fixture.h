/*
 * Lets a test run the real Weixin manager with nothing leaving the machine. SetUp opens the
 * database, writes the fake's addresses into the settings, attaches the manager and replaces its
 * wait by a hook. Tests store a channel through AddChannel or Linked, act on the manager, and then
 * compare the fake's calls with the row, read either as stored or with its credentials opened. The
 * hook and the tests share the list of waits under a mutex, and TearDown stops the manager while
 * the members it uses still exist.
 */
#pragma once
// A module context over a seeded database with the Weixin manager pointed at the fake iLink
// service and CDN; the waits are recorded and kept short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "common/secret/secret.h"
#include "fakes/weixin_platform.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/channel_credentials.h"
#include "modules/agent/weixin/manager.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {

class WeixinTest : public ::testing::Test {
 protected:
  WeixinTest() : env_("LOCALAPPDATA", data_.path().c_str()) {}

  void SetUp() override {
    auto h = seeded_.TryOpen();
    ASSERT_TRUE(h) << h.error().message;
    mc_.db = *h;
    mc_.settings.Sys.Extra["remote_platform_url"] = "";
    mc_.settings.Sys.Extra["ai_gateway_url"] = "";
    mc_.settings.Sys.Extra["weixin_ilink_base_url"] = platform_.URL();
    mc_.settings.Sys.Extra["weixin_cdn_base_url"] = platform_.URL() + "/c2c";
    manager_ = &mc_.Service<agent::weixin::Manager>();
    // Comes after the settings are filled, so the manager is never attached to a context that
    // lacks the fake's addresses.
    manager_->Attach(mc_);
    agent::weixin::Options options;
    options.http_timeout = std::chrono::seconds(10);
    options.wait = [this](const ContextPtr& ctx, std::chrono::milliseconds wait) {
      {
        // The lock covers the list alone and is released before the wait, so Waits can be called
        // while a wait is running.
        std::lock_guard lock(waits_mu_);
        waits_.push_back(wait);
      }
      // Waiting through the context keeps cancellation working, as a plain sleep would not.
      return ctx->WaitFor(std::chrono::milliseconds(5));
    };
    manager_->SetOptions(options);
  }
  void TearDown() override { manager_->Stop(); }

  db::Database& DB() { return *mc_.db; }
  secret::KeyCache& Keys() { return mc_.Service<secret::KeyCache>(); }

  // A channel of user 1 as the routes store it: credentials sealed.
  agent::model::Channel AddChannel(Json config, std::string role_id = "default-assistant", int64_t user_id = 1) {
    agent::model::Channel c;
    c.user_id = user_id;
    c.name = "weixin bot";
    c.channel_type = "weixin";
    c.config_json = agent::model::SealedChannelConfigText(Keys(), std::move(config)).value();
    c.is_enabled = true;
    c.role_id = std::move(role_id);
    // Insert also fills in the new row's id, which tests read from the returned channel.
    EXPECT_TRUE(db::Insert(DB(), agent::model::ChannelModel(), c));
    return c;
  }
  // A linked channel pointed at the fake.
  agent::model::Channel Linked(Json extra = Json::object()) {
    Json config = {{"bot_token", fakes::WeixinPlatform::kToken}, {"base_url", platform_.URL()},
                   {"ilink_bot_id", "bot@im.bot"}, {"owner_weixin_user_id", "owner@im.wechat"}};
    // Keys in extra replace the defaults above, so a test can change the token or the address as
    // well as add fields.
    for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
    return AddChannel(std::move(config));
  }
  // Gives the config as it lies in the row, credentials still sealed; a missing row fails the test
  // and gives a null value.
  Json StoredConfig(int64_t channel_id) {
    auto c = db::FindById(DB(), agent::model::ChannelModel(), channel_id);
    EXPECT_TRUE(c);
    return c ? json::Parse(c->config_json).value_or(Json()) : Json();
  }
  Json OpenedConfig(int64_t channel_id) {
    auto c = db::FindById(DB(), agent::model::ChannelModel(), channel_id);
    return c ? agent::model::OpenChannelConfig(Keys(), c->config_json).value_or(Json()) : Json();
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }

  // The order matters: env_ is built from data_'s path, and members are destroyed in reverse, so
  // the folder outlives the variable that points to it.
  TempDir data_;
  ScopedEnv env_;
  SeededDB seeded_;
  fakes::WeixinPlatform platform_;
  orv::contract::ModuleContext mc_;
  agent::weixin::Manager* manager_ = nullptr;
  std::mutex waits_mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace orv::test
