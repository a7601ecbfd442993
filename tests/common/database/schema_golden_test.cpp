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

// Renders the table definitions and the empty records as one text and compares it line by line
// with kGolden. Current() builds that text from AllTables() through TableText(), then adds one
// json entry for each pair from RecordJsons(), and Lines() cuts both sides up for the test. None
// of these functions sorts, so the order of tables, indexes, columns and records is compared as
// well. No database is opened here; the definitions alone supply the text.
constexpr std::string_view kGolden =
#include "common/database/schema_golden.inc"
    ;

// The vector holds bare pointers and owns nothing, so each definition must live until Current()
// has read it.
std::vector<const db::TableDef*> AllTables() {
  namespace b = base::model;
  // These tables are named by hand, so a new one of this group is compared only once it is added
  // here. The agent and lan tables follow from their own Tables() lists.
  std::vector<const db::TableDef*> out = {
      &identity::UserModel().Def(),         &identity::RoleModel().Def(),           &identity::PermissionModel().Def(),
      &identity::UserRoleModel().Def(),     &identity::RolePermissionModel().Def(), &settings_group::SystemConfigModel().Def(),
      &b::DepartmentModel().Def(),   &b::FileModel().Def(),           &b::DictionaryTypeModel().Def(),
      &b::DictionaryItemModel().Def(), &b::ScheduledTaskModel().Def(), &b::ScheduledTaskLogModel().Def(),
  };
  for (const auto* def : agent::model::Tables()) out.push_back(def);
  for (const auto* def : lan::model::Tables()) out.push_back(def);
  return out;
}

// An index named ix_ab, unique over a and b, becomes "  index ix_ab unique (a,b)". The columns
// keep their declared order, since another order makes a different index.
std::string TableText(const db::TableDef& def) {
  std::string out = def.CreateSQL() + "\n";
  for (const auto& ix : def.indexes) {
    out += "  index " + ix.name + (ix.unique ? " unique (" : " (");
    for (size_t i = 0; i < ix.columns.size(); ++i) out += (i ? "," : "") + ix.columns[i];
    out += ")\n";
  }
  // Gathered in column order on a single line, which is left out when no column is nullable.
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
  // The module prefix in the label keeps records of the same name apart, such as "base Role" and
  // "agent Role". A record missing from this list is not compared.
  return {
      {"base User", record::ToJson(identity::User{})},
      {"base Role", record::ToJson(identity::Role{})},
      {"base Permission", record::ToJson(identity::Permission{})},
      {"base SystemConfig", record::ToJson(settings_group::SystemConfig{})},
      {"base Department", record::ToJson(b::Department{})},
      {"base File", record::ToJson(b::File{})},
      {"base DictionaryType", record::ToJson(b::DictionaryType{})},
      {"base DictionaryItem", record::ToJson(b::DictionaryItem{})},
      {"base ScheduledTask", record::ToJson(b::ScheduledTask{})},
      {"base ScheduledTaskLog", record::ToJson(b::ScheduledTaskLog{})},
      {"agent Role", record::ToJson(a::Role{})},
      {"agent RuntimeRolePreference", record::ToJson(a::RuntimeRolePreference{})},
      {"agent Provider", record::ToJson(a::Provider{})},
      {"agent ModelConfig", record::ToJson(a::ModelConfig{})},
      {"agent Session", record::ToJson(a::Session{})},
      {"agent Message", record::ToJson(a::Message{})},
      {"agent SessionMessagePushConfig", record::ToJson(a::SessionMessagePushConfig{})},
      {"agent Event", record::ToJson(a::Event{})},
      {"agent McpServer", record::ToJson(a::McpServer{})},
      {"agent Channel", record::ToJson(a::Channel{})},
      {"agent ChannelReadCursor", record::ToJson(a::ChannelReadCursor{})},
      {"agent MemoryEntry", record::ToJson(a::MemoryEntry{})},
      {"agent MemoryAttachment", record::ToJson(a::MemoryAttachment{})},
      {"agent KnowledgeFolder", record::ToJson(a::KnowledgeFolder{})},
      {"agent ScheduledTask", record::ToJson(a::ScheduledTask{})},
      {"agent NewAPIModel", record::ToJson(a::NewAPIModel{})},
      {"agent RechargePlan", record::ToJson(a::RechargePlan{})},
      {"agent RechargeOrder", record::ToJson(a::RechargeOrder{})},
      {"agent QuotaBill", record::ToJson(a::QuotaBill{})},
      {"lan NodeIdentity", record::ToJson(l::NodeIdentity{})},
      {"lan Contact", record::ToJson(l::Contact{})},
      {"lan Conversation", record::ToJson(l::Conversation{})},
      {"lan ConversationMember", record::ToJson(l::ConversationMember{})},
      {"lan Event", record::ToJson(l::Event{})},
      {"lan Sequence", record::ToJson(l::Sequence{})},
      {"lan FileTransfer", record::ToJson(l::FileTransfer{})},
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
  // The braces matter: with round brackets this would declare a function instead of a stream. A
  // newline at the end of the text adds no empty last line, so "a\nb" and "a\nb\n" both give two
  // lines.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(SchemaGolden, TablesIndexesAndRecordJsonAreUnchanged) {
  const std::string now = Current();
  // Being set is enough, even to an empty value. The comparison below still runs and can still
  // fail.
  if (std::getenv("ORV_PRINT_GOLDEN")) std::cout << now;
  // Drops everything up to and including the first newline of kGolden. Without a newline, npos + 1
  // wraps to 0 and the whole text is kept.
  auto want = Lines(kGolden.substr(kGolden.find('\n') + 1)), got = Lines(now);
  // Runs to the longer side, so added or lost lines at the end fail too: with 3 lines wanted and 4
  // present, the fourth is held against "(none)". EXPECT_EQ goes on after a mismatch, so one
  // inserted line can also report the lines shifted after it.
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)") << "line " << i + 1;
  }
}

}  // namespace
}  // namespace orv
