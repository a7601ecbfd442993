/*
 * Holds the records for a user's memory entries, the files attached to them and the user's
 * knowledge folders. Attachments refer to their entry by memory_id and carry no user id, so their
 * owner is found through the entry. Each record has a Fields overload, chosen by pointer type, and
 * a model accessor naming its table.
 */
#pragma once
// agent_memory_entries, agent_memory_attachments and agent_knowledge_folders.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/time.h"
#include "platform/db/mapper.h"

namespace orv::agent::model {

struct MemoryEntry {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string content;
  // Follows user_id in the user's list index, first as unix seconds and then as stored, so the
  // stored text must stay readable by unixepoch().
  Time memory_date;
  std::optional<Time> reminder_at;
  std::string entry_type;
  std::string status;
  std::string tags_json;  // array of tags
  std::string source;
  std::string session_id;
  // Optional, unlike session_id: no role and an empty role id stay distinct in the record.
  std::optional<std::string> role_id;
};
BOOST_DESCRIBE_STRUCT(MemoryEntry, (),
                      (id, created_at, updated_at, user_id, content, memory_date, reminder_at, entry_type, status,
                      tags_json, source, session_id, role_id))
const db::RecordFields<MemoryEntry>& Fields(const MemoryEntry*);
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
};
BOOST_DESCRIBE_STRUCT(MemoryAttachment, (),
                      (id, created_at, updated_at, memory_id, file_name, file_url, mime_type, file_size, thumbnail_url))
const db::RecordFields<MemoryAttachment>& Fields(const MemoryAttachment*);
const db::Model<MemoryAttachment>& MemoryAttachmentModel();

// The model declares neither name nor path unique, so code must not take either as a key.
struct KnowledgeFolder {
  int64_t id = 0;
  Time created_at;
  Time updated_at;
  int64_t user_id = 0;
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(KnowledgeFolder, (), (id, created_at, updated_at, user_id, name, path))
const db::RecordFields<KnowledgeFolder>& Fields(const KnowledgeFolder*);
const db::Model<KnowledgeFolder>& KnowledgeFolderModel();

}  // namespace orv::agent::model
