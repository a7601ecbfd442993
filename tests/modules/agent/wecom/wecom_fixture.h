/*
 * Wires a channel manager to a local platform and a scripted runtime for each test. SetUp opens
 * the database, fills the settings, attaches the manager and registers its handler and senders,
 * then loads the options. From there a test stores a channel, connects it, pushes messages and
 * reads the reply frames back by request id. The on_wait hook and the test share waits_, so both
 * sides take waits_mu_. TearDown stops the manager while the fields that hook reaches are still
 * alive.
 */
#pragma once
// A module context over a seeded database with the WeCom manager pointed at a fake WeCom
// service, a runtime whose answers a test decides, and short waits.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "fakes/reply_runtime.h"
#include "fakes/wecom_platform.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/wecom/inbound.h"
#include "modules/agent/wecom/manager.h"
#include "modules/agent/wecom/replies.h"
#include "platform/db/mapper.h"
#include "platform/json/json.h"
#include "support/seeded_db.h"
#include "support/test_support.h"

namespace orv::test {

using namespace std::chrono_literals;

class WecomTest : public ::testing::Test {
 protected:
  // data_ is declared before env_ and so exists when its path is read here; swapping the two
  // fields would read an unbuilt object.
  WecomTest() : env_("LOCALAPPDATA", data_.path().c_str()) {}

  void SetUp() override {
    auto h = seeded_.TryOpen();
    ASSERT_TRUE(h) << h.error().message;
    mc_.db = *h;
    mc_.settings.Sys.Extra["remote_platform_url"] = "";
    mc_.settings.Sys.Extra["ai_gateway_url"] = "";
    mc_.settings.Sys.Extra["wecom_bot_ws_url"] = platform_.WsURL();
    runtime_ = std::make_shared<ReplyRuntime>("zede");
    // The factory hands out the same object each time, so what a test sets on runtime_ reaches the
    // runtime the manager uses.
    mc_.Service<agent::kit::RuntimeRegistry>().SetBuiltinFactory([r = runtime_] { return r; });
    manager_ = &mc_.Service<agent::wecom::Manager>();
    manager_->Attach(mc_);
    manager_->SetCallbackHandler(agent::wecom::HandleCallback);
    agent::wecom::RegisterSenders(mc_, *manager_);
    agent::wecom::Options options;
    options.connect_wait = 5s;
    options.retry_waits = {20ms};
    options.reply_timeout = 5s;
    options.chunk_retry_waits = {5ms, 10ms};
    // The hook captures this, so it must not run after the fixture is gone.
    options.on_wait = [this](std::string_view what, std::chrono::milliseconds wait) {
      std::lock_guard lock(waits_mu_);
      waits_.emplace_back(std::string(what), wait);
    };
    manager_->SetOptions(options);
  }
  void TearDown() override { manager_->Stop(); }

  db::Database& DB() { return *mc_.db; }

  // Starts from the current options, so changing one value keeps the short waits and the on_wait
  // hook set in SetUp.
  void SetOptions(const std::function<void(agent::wecom::Options&)>& change) {
    auto options = manager_->options();
    change(options);
    manager_->SetOptions(options);
  }

  // Writes just the listed columns and leaves the rest to the database. EXPECT is used because
  // ASSERT can't return from a function with a result.
  agent::model::Channel AddChannel(Json config, std::string role_id = "default-assistant", int64_t owner = 1) {
    agent::model::Channel c;
    c.user_id = owner;
    c.name = "wecom bot";
    c.channel_type = "wecom";
    c.config_json = json::Dump(config);
    c.is_enabled = true;
    c.role_id = std::move(role_id);
    EXPECT_TRUE(db::InsertColumns(DB(), agent::model::ChannelModel(), c,
                                  {"user_id", "name", "channel_type", "config_json", "is_enabled", "role_id"}));
    return c;
  }
  // Keys in extra replace the defaults: {"bot_id": "bot-2"} gives bot-2 with secret-1.
  static Json Credentials(Json extra = Json::object()) {
    Json config = {{"bot_id", "bot-1"}, {"secret", "secret-1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
    return config;
  }
  // A connected channel and its client.
  std::shared_ptr<agent::wecom::Client> Connected(std::string role_id = "default-assistant") {
    auto channel = AddChannel(Credentials(), std::move(role_id));
    // Connect can succeed with another status, so both the result and its value are checked.
    auto status = manager_->Connect(Context::Background(), channel);
    EXPECT_TRUE(status && *status == agent::wecom::kConnected) << (status ? *status : status.error().message);
    channel_ = channel;
    return manager_->Registered(channel.id);
  }

  // Returns a copy made under the lock, which the caller can walk while more waits are recorded.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> Waits() {
    std::lock_guard lock(waits_mu_);
    return waits_;
  }

  // Stream frames sent under a callback's request id.
  std::vector<Json> StreamFrames(const std::string& req_id) {
    std::vector<Json> out;
    for (auto& f : platform_.FramesOf("aibot_respond_msg"))
      if (f["headers"]["req_id"] == req_id) out.push_back(f);
    return out;
  }
  // True once any frame of the request has finish set, even if it isn't the last one.
  bool Finished(const std::string& req_id) {
    for (auto& f : StreamFrames(req_id))
      if (f["body"]["stream"]["finish"] == true) return true;
    return false;
  }

  TempDir data_;
  ScopedEnv env_;
  SeededDB seeded_;
  fakes::WecomPlatform platform_;
  orv::contract::ModuleContext mc_;
  std::shared_ptr<ReplyRuntime> runtime_;
  agent::wecom::Manager* manager_ = nullptr;
  agent::model::Channel channel_;
  std::mutex waits_mu_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> waits_;
};

}  // namespace orv::test
