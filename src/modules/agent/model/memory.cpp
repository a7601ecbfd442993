#include "modules/agent/model/memory.h"

#include "common/record/json_text.h"

namespace orv::agent::model {

Json MemoryEntry::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["content"] = content;
  j["memory_date"] = record::TimeJson(memory_date);
  j["reminder_at"] = json::OrNull(reminder_at);
  j["entry_type"] = entry_type;
  j["status"] = status;
  j["tags"] = record::JsonTextArray(tags_json);
  j["source"] = source;
  j["session_id"] = session_id;
  j["role_id"] = json::OrNull(role_id);
  return j;
}

const db::Model<MemoryEntry>& MemoryEntryModel() {
  using E = MemoryEntry;
  static const auto m = db::Model<E>("agent_memory_entries")
      .Standard(&E::id, &E::created_at, &E::updated_at)
      .Col("user_id", &E::user_id, {.not_null = true, .index = true})
      .Col("content", &E::content, {.sql_type = "text", .not_null = true})
      .Col("memory_date", &E::memory_date, {.not_null = true, .index = true})
      .Col("reminder_at", &E::reminder_at, {.index = true})
      .Col("entry_type", &E::entry_type,
           {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'note'", .index = true})
      .Col("status", &E::status, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'pending'", .index = true})
      .Col("tags_json", &E::tags_json, {.sql_type = "text"})
      .Col("source", &E::source, {.sql_type = "varchar(20)", .not_null = true, .default_sql = "'manual'", .index = true})
      .Col("session_id", &E::session_id, {.sql_type = "varchar(64)", .index = true})
      .Col("role_id", &E::role_id, {.sql_type = "varchar(64)", .index = true});
  return m;
}

Json MemoryAttachment::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["memory_id"] = memory_id;
  j["file_name"] = file_name;
  j["file_url"] = file_url;
  j["mime_type"] = mime_type;
  j["file_size"] = file_size;
  j["thumbnail_url"] = thumbnail_url;
  return j;
}

const db::Model<MemoryAttachment>& MemoryAttachmentModel() {
  using A = MemoryAttachment;
  static const auto m = db::Model<A>("agent_memory_attachments")
      .Standard(&A::id, &A::created_at, &A::updated_at)
      .Col("memory_id", &A::memory_id, {.not_null = true, .index = true})
      .Col("file_name", &A::file_name, {.sql_type = "varchar(255)", .not_null = true})
      .Col("file_url", &A::file_url, {.sql_type = "varchar(500)", .not_null = true})
      .Col("mime_type", &A::mime_type, {.sql_type = "varchar(120)"})
      .Col("file_size", &A::file_size, {.not_null = true, .default_sql = "0"})
      .Col("thumbnail_url", &A::thumbnail_url, {.sql_type = "varchar(500)"});
  return m;
}

Json KnowledgeFolder::ToJson() const {
  Json j = record::RecordJson(id, created_at, updated_at);
  j["user_id"] = user_id;
  j["name"] = name;
  j["path"] = path;
  return j;
}

const db::Model<KnowledgeFolder>& KnowledgeFolderModel() {
  using K = KnowledgeFolder;
  static const auto m = db::Model<K>("agent_knowledge_folders")
      .Standard(&K::id, &K::created_at, &K::updated_at)
      .Col("user_id", &K::user_id, {.not_null = true, .index = true})
      .Col("name", &K::name, {.sql_type = "varchar(100)", .not_null = true})
      .Col("path", &K::path, {.sql_type = "varchar(1000)", .not_null = true});
  return m;
}

}  // namespace orv::agent::model
