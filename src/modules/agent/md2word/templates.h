#pragma once
// agent_word_templates: the Word templates (a style sheet each), shared by every user of the
// installation, with one default that an export without a usable template id applies.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::md2word {

struct AgentWordTemplate {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  std::string name;
  std::string description;
  std::string css;
  bool is_default = false;
  bool is_system = false;  // a copy of the built-in template
  bool is_deleted = false;
  std::optional<int64_t> owner_id;  // none for the built-in template
};
BOOST_DESCRIBE_STRUCT(AgentWordTemplate, (),
                      (id, created_at, updated_at, name, description, css, is_default, is_system, is_deleted, owner_id))
const db::RecordFields<AgentWordTemplate>& Fields(const AgentWordTemplate*);
const db::Model<AgentWordTemplate>& WordTemplateModel();

// The built-in "默认正式文档" sheet.
std::string BuiltinTemplateCSS();

// The default template, made from the built-in one when none exists.
Result<AgentWordTemplate> EnsureDefaultTemplate(db::Database& db);
// Takes the default mark from every non-deleted template but keep (all when keep is none).
Result<> ClearOtherDefaultTemplates(db::Executor& ex, std::optional<int64_t> keep);
// The template an export applies: the non-deleted one of that id, else the default.
Result<AgentWordTemplate> ResolveTemplate(db::Database& db, std::optional<int64_t> id);

}  // namespace orv::agent::md2word
