#include <gtest/gtest.h>

#include "support/seeded_db.h"
#include "common/record/json_text.h"
#include "modules/agent/model/billing.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/session.h"

namespace orv::agent::model {
namespace {

using record::ToJson;

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

class AgentTables : public ::testing::Test {
 protected:
  void SetUp() override { db_ = &s_.Open(); }
  test::SeededDB s_;
  db::Database* db_ = nullptr;
};

TEST_F(AgentTables, DefaultsApplyToEmptyValuesButNotToExactColumnInserts) {
  Role r;
  r.role_id = "r1";
  r.name = "n";
  r.prompt = "p";
  r.is_active = false;
  ASSERT_TRUE(db::Insert(*db_, RoleModel(), r));
  EXPECT_TRUE(r.is_active);
  EXPECT_EQ(r.color, "#3b82f6");
  EXPECT_EQ(r.runtime, "zede");
  auto stored = db::FindById(*db_, RoleModel(), r.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->is_active);
  EXPECT_EQ(stored->runtime, "zede");

  Role off;
  off.role_id = "r2";
  off.name = "n";
  off.prompt = "p";
  off.is_active = false;
  ASSERT_TRUE(db::InsertColumns(*db_, RoleModel(), off, {"role_id", "name", "prompt", "is_active"}));
  EXPECT_FALSE(db::FindById(*db_, RoleModel(), off.id)->is_active);
  EXPECT_EQ(db::FindById(*db_, RoleModel(), off.id)->color, "#3b82f6");

  // Updates write what they are given.
  ASSERT_TRUE(db::UpdateById(*db_, RoleModel(), r.id, {{"is_active", db::V(false)}}));
  EXPECT_FALSE(db::FindById(*db_, RoleModel(), r.id)->is_active);

  RechargeOrder o;
  o.user_id = 1;
  o.plan_id = 1;
  o.out_trade_no = "t1";
  o.amount_cent = 100;
  o.quota_amount = 1;
  ASSERT_TRUE(db::Insert(*db_, RechargeOrderModel(), o));
  EXPECT_EQ(o.status, "pending");
  EXPECT_EQ(o.pay_channel, "wechat_native");
  EXPECT_FALSE(o.wechat_transaction_id.has_value());

  MemoryEntry m;
  m.user_id = 1;
  m.content = "c";
  m.memory_date = Time::Now();
  ASSERT_TRUE(db::Insert(*db_, MemoryEntryModel(), m));
  EXPECT_EQ(m.entry_type, "note");
  EXPECT_EQ(m.status, "pending");
  EXPECT_EQ(m.source, "manual");
  EXPECT_TRUE(s_.Rows("SELECT role_id FROM agent_memory_entries")[0].IsNull("role_id"));
}

TEST_F(AgentTables, UniqueIndexesAdmitManyNulls) {
  for (const char* id : {"m1", "m2"}) {
    Message m;
    m.message_id = id;
    m.session_id = "s";
    m.role = "user";
    m.content_json = "[]";
    ASSERT_TRUE(db::Insert(*db_, MessageModel(), m)) << id;
  }
  Message keyed;
  keyed.message_id = "m3";
  keyed.session_id = "s";
  keyed.role = "user";
  keyed.content_json = "[]";
  keyed.external_key = "k";
  ASSERT_TRUE(db::Insert(*db_, MessageModel(), keyed));
  keyed.id = 0;
  keyed.message_id = "m4";
  EXPECT_FALSE(db::Insert(*db_, MessageModel(), keyed));

  for (int i = 0; i < 2; ++i) {
    QuotaBill b;
    b.user_id = 1;
    b.quota_amount = 1;
    ASSERT_TRUE(db::Insert(*db_, QuotaBillModel(), b));
    EXPECT_EQ(b.bill_type, "recharge");
  }
  QuotaBill with_order;
  with_order.user_id = 1;
  with_order.order_id = 5;
  with_order.quota_amount = 1;
  ASSERT_TRUE(db::Insert(*db_, QuotaBillModel(), with_order));
  with_order.id = 0;
  EXPECT_FALSE(db::Insert(*db_, QuotaBillModel(), with_order));
  with_order.id = 0;
  with_order.bill_type = "refund";
  EXPECT_TRUE(db::Insert(*db_, QuotaBillModel(), with_order));
}

TEST_F(AgentTables, OneRoleMayServeSeveralChannelsAndDeletesDoNotCascade) {
  for (const char* name : {"a", "b"}) {
    Channel c;
    c.user_id = 1;
    c.name = name;
    c.channel_type = "qq";
    c.role_id = "shared";
    ASSERT_TRUE(db::Insert(*db_, ChannelModel(), c)) << name;
  }

  Provider p;
  p.name = "p";
  p.base_url = "http://x";
  p.api_key = "k";
  ASSERT_TRUE(db::Insert(*db_, ProviderModel(), p));
  ModelConfig mc;
  mc.provider_id = p.id;
  mc.name = "m";
  mc.model_id = "m";
  ASSERT_TRUE(db::Insert(*db_, ModelConfigModel(), mc));
  ASSERT_TRUE(db::DeleteWhere(*db_, ProviderModel(), "id = ?", {db::V(p.id)}));
  // The model stays behind its deleted provider (the catalogue's own models are there too).
  EXPECT_EQ(db::Query(*db_, ModelConfigModel()).Where("provider_id = ?", {db::V(p.id)}).Count().value(), 1);
}

TEST(AgentRecordJson, DeclaredOrderRenamedKeysAndHiddenColumns) {
  Session s;
  s.session_type = "group";
  s.config_json = R"({"b":1,"a":2})";
  s.runtime_state = "not json";
  Json sj = ToJson(s);
  EXPECT_EQ(Keys(sj), (std::vector<std::string>{
                          "id", "created_at", "updated_at", "session_id", "workspace_dir", "user_id", "type",
                          "runtime", "name", "system_prompt", "max_turns", "config", "runtime_state", "role_id",
                          "role_name", "role_avatar_url", "role_color", "message_count", "unread_count",
                          "total_cost", "is_pinned", "pinned_at", "is_primary", "last_activity", "messages"}));
  EXPECT_EQ(sj["type"], "group");
  EXPECT_EQ(sj["config"]["a"], 2);
  EXPECT_EQ(sj["runtime_state"], Json::object());
  EXPECT_TRUE(sj["pinned_at"].is_null());
  EXPECT_EQ(sj["last_activity"], "0001-01-01T00:00:00Z");  // never set

  Message m;
  m.model_name = "gpt";
  m.external_key = "secret";
  m.content_json = R"([{"type":"text","text":"hi"}])";
  Json mj = ToJson(m);
  EXPECT_FALSE(mj.contains("external_key"));
  EXPECT_FALSE(mj.contains("content_json"));
  EXPECT_EQ(mj["model"], "gpt");
  EXPECT_EQ(mj["content"][0]["text"], "hi");
  EXPECT_TRUE(mj["duration_ms"].is_null());

  Role r;
  r.enabled_skills_json = R"(["a","b"])";
  EXPECT_EQ(ToJson(r)["enabled_skills"], Json::array({"a", "b"}));
  r.enabled_skills_json = "{";
  EXPECT_EQ(ToJson(r)["enabled_skills"], Json::array());

  RechargeOrder o;
  o.notify_raw_json = R"({"id":"n"})";
  Json oj = ToJson(o);
  EXPECT_EQ(oj["notify_raw"]["id"], "n");
  EXPECT_TRUE(oj["notify_data"].is_null());
  EXPECT_TRUE(oj["wechat_transaction_id"].is_null());

  QuotaBill b;
  b.new_api_user_id = 9;
  EXPECT_EQ(ToJson(b)["newapi_user_id"], 9);
}

}  // namespace
}  // namespace orv::agent::model
