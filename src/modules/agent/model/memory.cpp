#include "modules/agent/model/memory.h"

namespace orv::agent::model {

const db::RecordFields<MemoryEntry>& Fields(const MemoryEntry*) {
  using E = MemoryEntry;
  static const db::RecordFields<E> f = {
      {&E::user_id, {.not_null = true, .index = true}},
      {&E::content, {.sql_type = "text", .not_null = true}},
      {&E::memory_date, {.not_null = true, .index = true}},
      {&E::reminder_at, {.index = true}},
      {&E::entry_type, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'note'", .index = true}},
      {&E::status, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'pending'", .index = true}},
      {&E::tags_json, {.sql_type = "text", .json = db::JsonAs::kArray}},
      {&E::source, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'manual'", .index = true}},
      {&E::session_id, {.sql_type = "varchar(64)", .index = true}},
      {&E::role_id, {.sql_type = "varchar(64)", .index = true}},
  };
  return f;
}

const db::Model<MemoryEntry>& MemoryEntryModel() {
  // A user's entries in the list's order with what the list filters and counts by, so that a
  // page, its total and the heatmap's days are read from this index alone: a row's dates and
  // status lie after its content, which a large entry keeps on pages of their own.
  static const auto m = db::Model<MemoryEntry>::Described("agent_memory_entries")
      .Index("idx_agent_memory_entries_user_list",
             {"user_id", "unixepoch(memory_date)", "memory_date", "unixepoch(reminder_at)", "reminder_at",
              "unixepoch(created_at)", "created_at", "id", "status"});
  return m;
}

const db::RecordFields<MemoryAttachment>& Fields(const MemoryAttachment*) {
  using A = MemoryAttachment;
  static const db::RecordFields<A> f = {
      {&A::memory_id, {.not_null = true, .index = true}},
      {&A::file_name, {.sql_type = "varchar(255)", .not_null = true}},
      {&A::file_url, {.sql_type = "varchar(500)", .not_null = true}},
      {&A::mime_type, {.sql_type = "varchar(120)"}},
      {&A::file_size, {.not_null = true, .has_default = true}},
      {&A::thumbnail_url, {.sql_type = "varchar(500)"}},
  };
  return f;
}

const db::Model<MemoryAttachment>& MemoryAttachmentModel() {
  static const auto m = db::Model<MemoryAttachment>::Described("agent_memory_attachments");
  return m;
}

const db::RecordFields<KnowledgeFolder>& Fields(const KnowledgeFolder*) {
  using K = KnowledgeFolder;
  static const db::RecordFields<K> f = {
      {&K::user_id, {.not_null = true, .index = true}},
      {&K::name, {.sql_type = "varchar(100)", .not_null = true}},
      {&K::path, {.sql_type = "varchar(1000)", .not_null = true}},
  };
  return f;
}

const db::Model<KnowledgeFolder>& KnowledgeFolderModel() {
  static const auto m = db::Model<KnowledgeFolder>::Described("agent_knowledge_folders");
  return m;
}

}  // namespace orv::agent::model
