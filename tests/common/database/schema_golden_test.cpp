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
#include "modules/base/model/scheduled_task.h"
#include "modules/base/model/system_config.h"
#include "modules/base/model/user.h"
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
      {"base User", b::User{}.ToJson()},
      {"base Role", b::Role{}.ToJson()},
      {"base Permission", b::Permission{}.ToJson()},
      {"base SystemConfig", b::SystemConfig{}.ToJson()},
      {"base Department", b::Department{}.ToJson()},
      {"base File", b::File{}.ToJson()},
      {"base DictionaryType", b::DictionaryType{}.ToJson()},
      {"base DictionaryItem", b::DictionaryItem{}.ToJson()},
      {"base ScheduledTask", b::ScheduledTask{}.ToJson()},
      {"base ScheduledTaskLog", b::ScheduledTaskLog{}.ToJson()},
      {"agent Role", a::Role{}.ToJson()},
      {"agent RuntimeRolePreference", a::RuntimeRolePreference{}.ToJson()},
      {"agent Provider", a::Provider{}.ToJson()},
      {"agent ModelConfig", a::ModelConfig{}.ToJson()},
      {"agent Session", a::Session{}.ToJson()},
      {"agent Message", a::Message{}.ToJson()},
      {"agent SessionMessagePushConfig", a::SessionMessagePushConfig{}.ToJson()},
      {"agent Event", a::Event{}.ToJson()},
      {"agent McpServer", a::McpServer{}.ToJson()},
      {"agent Channel", a::Channel{}.ToJson()},
      {"agent ChannelReadCursor", a::ChannelReadCursor{}.ToJson()},
      {"agent MemoryEntry", a::MemoryEntry{}.ToJson()},
      {"agent MemoryAttachment", a::MemoryAttachment{}.ToJson()},
      {"agent KnowledgeFolder", a::KnowledgeFolder{}.ToJson()},
      {"agent ScheduledTask", a::ScheduledTask{}.ToJson()},
      {"agent NewAPIModel", a::NewAPIModel{}.ToJson()},
      {"agent RechargePlan", a::RechargePlan{}.ToJson()},
      {"agent RechargeOrder", a::RechargeOrder{}.ToJson()},
      {"agent QuotaBill", a::QuotaBill{}.ToJson()},
      {"lan NodeIdentity", l::NodeIdentity{}.ToJson()},
      {"lan Contact", l::Contact{}.ToJson()},
      {"lan Conversation", l::Conversation{}.ToJson()},
      {"lan ConversationMember", l::ConversationMember{}.ToJson()},
      {"lan Event", l::Event{}.ToJson()},
      {"lan Sequence", l::Sequence{}.ToJson()},
      {"lan FileTransfer", l::FileTransfer{}.ToJson()},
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
