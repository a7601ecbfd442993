#pragma once
// agent_memory_entries, agent_memory_attachments and agent_knowledge_folders.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::model {

struct MemoryEntry {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string content;
  Time memory_date;
  std::optional<Time> reminder_at;
  std::string entry_type;
  std::string status;
  std::string tags_json;  // array of tags
  std::string source;
  std::string session_id;
  std::optional<std::string> role_id;

  Json ToJson() const;
};
const db::Model<MemoryEntry>& MemoryEntryModel();

struct MemoryAttachment {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t memory_id = 0;
  std::string file_name;
  std::string file_url;
  std::string mime_type;
  int64_t file_size = 0;
  std::string thumbnail_url;

  Json ToJson() const;
};
const db::Model<MemoryAttachment>& MemoryAttachmentModel();

struct KnowledgeFolder {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string name;
  std::string path;

  Json ToJson() const;
};
const db::Model<KnowledgeFolder>& KnowledgeFolderModel();

}  // namespace orv::agent::model
