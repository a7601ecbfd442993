/*
 * Exercises the per-user start and stop of bot channels against a seeded database and a fake QQ
 * bot that records its connects and disconnects. Each fixture test stores channel rows, then
 * drives the lifecycle through activate, deactivate, stop and start, and reads the outcome back
 * from the bot. Connects run on background tasks, so a test waits for them with AwaitConnects, or
 * calls Stop, which waits for the tasks, before it compares what the bot recorded. One test
 * outside the fixture covers a lifecycle that is not scoped to users.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "fake_bot.h"
#include "modules/agent/channel/lifecycle.h"
#include "platform/db/mapper.h"
#include "support/seeded_db.h"

namespace orv::test {
namespace {

using namespace agent::channel;

// Members are built in declaration order and destroyed in reverse. The data directory and its
// environment variable are therefore set before the database opens, and the lifecycle goes away
// before the registry, keys and database it refers to.
class ChannelLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bot_ = std::make_shared<FakeQqBot>();
    bots_.SetQq(bot_);
    lifecycle_.Start();
  }
  // Several tests have already stopped the lifecycle by now, so a second Stop has to be harmless.
  void TearDown() override { lifecycle_.Stop(); }

  // A QQ channel stored the way older builds wrote it: the secret in plain text.
  int64_t AddChannel(int64_t user_id, bool enabled = true, std::string type = "qq") {
    agent::model::Channel c;
    c.user_id = user_id;
    c.name = "bot";
    c.channel_type = std::move(type);
    c.config_json = R"({"app_id":"1","app_secret":"plain"})";
    c.is_enabled = enabled;
    EXPECT_TRUE(db::Insert(db_, agent::model::ChannelModel(), c));
    // Writes the flag a second time by column, so the row is surely disabled whatever the insert
    // stored for a false value.
    if (!enabled) {
      EXPECT_TRUE(db::UpdateById(db_, agent::model::ChannelModel(), c.id, {{"is_enabled", db::V(false)}}));
    }
    return c.id;
  }

  // Sorted because the connect tasks may reach the bot in any order.
  std::vector<int64_t> ConnectedIds() {
    std::vector<int64_t> ids;
    for (const auto& c : bot_->Connects()) ids.push_back(c.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  TempDir data_;
  ScopedEnv env_{"LOCALAPPDATA", data_.path().c_str()};
  SeededDB seeded_;
  db::Database& db_ = seeded_.Open();
  BotSlots bots_;
  std::shared_ptr<FakeQqBot> bot_;
  std::unique_ptr<Registry> registry_ = NewRegistry(bots_);
  secret::KeyCache keys_;
  Lifecycle lifecycle_{db_, *registry_, keys_, true};
};

TEST_F(ChannelLifecycleTest, ActivatingConnectsTheUsersEnabledChannelsOnce) {
  const int64_t a = AddChannel(7);
  const int64_t b = AddChannel(7);
  AddChannel(7, false);          // disabled: neither connected nor counted
  AddChannel(7, true, "wechat");  // no adapter: skipped
  AddChannel(9);

  // Five rows exist, but user 7 owns four, one of them disabled and one without an adapter, which
  // leaves 2.
  EXPECT_EQ(lifecycle_.Activate(7), 2);
  ASSERT_TRUE(bot_->AwaitConnects(2));
  lifecycle_.Stop();  // waits for the tasks
  EXPECT_EQ(ConnectedIds(), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(bot_->Connects()[0].config_json.find("enc:v1:"), std::string::npos);
  EXPECT_NE(bot_->Connects()[0].config_json.find("\"plain\""), std::string::npos) << "the bot gets the opened config";
  lifecycle_.Start();

  bot_->Reset();
  AddChannel(7);  // enabled between the calls: stays disconnected
  // User 7 is still the active user across Stop and Start, so the call returns 0 before it looks
  // at the new channel.
  EXPECT_EQ(lifecycle_.Activate(7), 0);
  lifecycle_.Stop();
  EXPECT_TRUE(bot_->Connects().empty());
  EXPECT_TRUE(bot_->Disconnects().empty()) << "the second activation touches nothing";
}

TEST_F(ChannelLifecycleTest, SwitchingUsersDisconnectsEveryoneFirst) {
  const int64_t seven = AddChannel(7);
  const int64_t eight = AddChannel(8);
  ASSERT_EQ(lifecycle_.Activate(7), 1);
  ASSERT_TRUE(bot_->AwaitConnects(1));
  bot_->Reset();

  lifecycle_.Deactivate(8);  // not the active user: nothing
  EXPECT_TRUE(bot_->Disconnects().empty());
  EXPECT_EQ(lifecycle_.ActiveUser(), 7);

  ASSERT_EQ(lifecycle_.Activate(8), 1);
  ASSERT_TRUE(bot_->AwaitConnects(1));
  // Waits for the tasks, so that the disconnect list and the running set no longer change while
  // they are compared.
  lifecycle_.Stop();
  auto disconnects = bot_->Disconnects();
  // Seven's connect task may still be between its connect and its check of the active user when
  // the switch comes, and then disconnects seven once more: which channels, not how often.
  std::sort(disconnects.begin(), disconnects.end());
  disconnects.erase(std::unique(disconnects.begin(), disconnects.end()), disconnects.end());
  EXPECT_EQ(disconnects, (std::vector<int64_t>{seven, eight})) << "every channel of every user";
  EXPECT_EQ(bot_->Running(), std::set<int64_t>{eight});

  // Deactivating still works after Stop: it disconnects the channel and resets the active user to
  // 0, the value for nobody.
  lifecycle_.Deactivate(8);
  EXPECT_EQ(lifecycle_.ActiveUser(), 0);
  EXPECT_TRUE(bot_->Running().empty());

  EXPECT_EQ(lifecycle_.Activate(0), 0);
  lifecycle_.Deactivate(0);
  EXPECT_EQ(lifecycle_.ActiveUser(), 0);
}

TEST_F(ChannelLifecycleTest, AConnectThatEndsAfterASwitchIsUndone) {
  const int64_t seven = AddChannel(7);
  const int64_t eight = AddChannel(8);
  // Holds the connects open inside the bot, which makes the overlap of the two activations certain
  // instead of a matter of timing.
  bot_->Hold();
  ASSERT_EQ(lifecycle_.Activate(7), 1);
  ASSERT_TRUE(bot_->AwaitConnects(1));  // user 7's connect is under way

  ASSERT_EQ(lifecycle_.Activate(8), 1);  // the sweep runs while it still waits
  ASSERT_TRUE(bot_->AwaitConnects(2));
  // Must come before Stop, which would otherwise wait for tasks that the bot still holds.
  bot_->Release();
  lifecycle_.Stop();
  EXPECT_EQ(bot_->Running(), std::set<int64_t>{eight}) << "user 7's channel ends disconnected";
  EXPECT_FALSE(bot_->Running().contains(seven));
}

TEST_F(ChannelLifecycleTest, StoppedStartsNothing) {
  AddChannel(7);
  lifecycle_.Stop();
  EXPECT_EQ(lifecycle_.Activate(7), 0);
  EXPECT_TRUE(bot_->Connects().empty());
}

TEST(ChannelLifecycleScope, NotUserScopedDoesNothing) {
  BotSlots bots;
  auto registry = NewRegistry(bots);
  SeededDB seeded;
  secret::KeyCache keys;
  // With the last argument false, Activate does not even record the user, so ActiveUser stays 0.
  Lifecycle lifecycle(seeded.Open(), *registry, keys, false);
  lifecycle.Start();
  EXPECT_EQ(lifecycle.Activate(7), 0);
  EXPECT_EQ(lifecycle.ActiveUser(), 0);
}

}  // namespace
}  // namespace orv::test
