// The table definitions and the JSON of every record, held against a copy kept in
// schema_golden.inc: a change to how records are declared must leave the created tables (and
// so the migration of existing databases) and the answers built from records as they were.
// To see the current text, run with ORV_PRINT_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "modules/agent/model/billing.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/mcp_server.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/migrate.h"
#include "modules/agent/model/provider.h"
#include "modules/agent/model/role.h"
#include "modules/agent/model/scheduled_task.h"
#include "modules/agent/model/session.h"
#include "modules/base/model/department.h"
#include "modules/base/model/dictionary.h"
#include "common/record/json_text.h"
#include "modules/base/model/scheduled_task.h"
#include "common/settings_group/system_config.h"
#include "common/identity/user.h"
#include "modules/lan/model/lan.h"

namespace orv {
namespace {

constexpr std::string_view kGolden =
#include "common/database/schema_golden.inc"
    ;

std::vector<const db::TableDef*> AllTables() {
  namespace b = base::model;
  std::vector<const db::TableDef*> out = {
      &b::UserModel().Def(),         &b::RoleModel().Def(),           &b::PermissionModel().Def(),
      &b::UserRoleModel().Def(),     &b::RolePermissionModel().Def(), &b::SystemConfigModel().Def(),
      &b::DepartmentModel().Def(),   &b::FileModel().Def(),           &b::DictionaryTypeModel().Def(),
      &b::DictionaryItemModel().Def(), &b::ScheduledTaskModel().Def(), &b::ScheduledTaskLogModel().Def(),
  };
  for (const auto* def : agent::model::Tables()) out.push_back(def);
  for (const auto* def : lan::model::Tables()) out.push_back(def);
  return out;
}

std::string TableText(const db::TableDef& def) {
  std::string out = def.CreateSQL() + "\n";
  for (const auto& ix : def.indexes) {
    out += "  index " + ix.name + (ix.unique ? " unique (" : " (");
    for (size_t i = 0; i < ix.columns.size(); ++i) out += (i ? "," : "") + ix.columns[i];
    out += ")\n";
  }
  std::string nullable;
  for (const auto& c : def.columns) {
    if (c.nullable) nullable += " " + c.name;
  }
  if (!nullable.empty()) out += "  nullable" + nullable + "\n";
  return out;
}

// The JSON of a record as constructed: every member in order, with its empty form.
std::vector<std::pair<std::string, Json>> RecordJsons() {
  namespace b = base::model;
  namespace a = agent::model;
  namespace l = lan::model;
  return {
      {"base User", base::model::ToJson(b::User{})},
      {"base Role", base::model::ToJson(b::Role{})},
      {"base Permission", base::model::ToJson(b::Permission{})},
      {"base SystemConfig", base::model::ToJson(b::SystemConfig{})},
      {"base Department", base::model::ToJson(b::Department{})},
      {"base File", base::model::ToJson(b::File{})},
      {"base DictionaryType", base::model::ToJson(b::DictionaryType{})},
      {"base DictionaryItem", base::model::ToJson(b::DictionaryItem{})},
      {"base ScheduledTask", base::model::ToJson(b::ScheduledTask{})},
      {"base ScheduledTaskLog", base::model::ToJson(b::ScheduledTaskLog{})},
      {"agent Role", base::model::ToJson(a::Role{})},
      {"agent RuntimeRolePreference", base::model::ToJson(a::RuntimeRolePreference{})},
      {"agent Provider", base::model::ToJson(a::Provider{})},
      {"agent ModelConfig", base::model::ToJson(a::ModelConfig{})},
      {"agent Session", base::model::ToJson(a::Session{})},
      {"agent Message", base::model::ToJson(a::Message{})},
      {"agent SessionMessagePushConfig", base::model::ToJson(a::SessionMessagePushConfig{})},
      {"agent Event", base::model::ToJson(a::Event{})},
      {"agent McpServer", base::model::ToJson(a::McpServer{})},
      {"agent Channel", base::model::ToJson(a::Channel{})},
      {"agent ChannelReadCursor", base::model::ToJson(a::ChannelReadCursor{})},
      {"agent MemoryEntry", base::model::ToJson(a::MemoryEntry{})},
      {"agent MemoryAttachment", base::model::ToJson(a::MemoryAttachment{})},
      {"agent KnowledgeFolder", base::model::ToJson(a::KnowledgeFolder{})},
      {"agent ScheduledTask", base::model::ToJson(a::ScheduledTask{})},
      {"agent NewAPIModel", base::model::ToJson(a::NewAPIModel{})},
      {"agent RechargePlan", base::model::ToJson(a::RechargePlan{})},
      {"agent RechargeOrder", base::model::ToJson(a::RechargeOrder{})},
      {"agent QuotaBill", base::model::ToJson(a::QuotaBill{})},
      {"lan NodeIdentity", base::model::ToJson(l::NodeIdentity{})},
      {"lan Contact", base::model::ToJson(l::Contact{})},
      {"lan Conversation", base::model::ToJson(l::Conversation{})},
      {"lan ConversationMember", base::model::ToJson(l::ConversationMember{})},
      {"lan Event", base::model::ToJson(l::Event{})},
      {"lan Sequence", base::model::ToJson(l::Sequence{})},
      {"lan FileTransfer", base::model::ToJson(l::FileTransfer{})},
  };
}

std::string Current() {
  std::string out;
  for (const auto* def : AllTables()) out += TableText(*def);
  for (const auto& [name, j] : RecordJsons()) out += "json " + name + " " + json::Dump(j) + "\n";
  return out;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SchemaGolden, TablesIndexesAndRecordJsonAreUnchanged) {
  const std::string now = Current();
  if (std::getenv("ORV_PRINT_GOLDEN")) std::cout << now;
  auto want = Lines(kGolden.substr(kGolden.find('\n') + 1)), got = Lines(now);
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i + 1;
  }
}

}  // namespace
}  // namespace orv
