#pragma once
// The bodies and answers of the memory routes, described for the body readers and the API
// document. The answers themselves are the memory service's views, which write these members
// in this order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/time.h"
#include "platform/db/record.h"

namespace orv::agent::memory {

// A memory's text: room for a long document kept as a note (about two million characters).
inline constexpr size_t kMaxContentLength = 2 * 1024 * 1024;

struct CreateBody {
  std::string content;
  std::string memory_date;
  std::string reminder_at;
  std::string entry_type;
};
BOOST_DESCRIBE_STRUCT(CreateBody, (), (content, memory_date, reminder_at, entry_type))
const db::RecordFields<CreateBody>& Fields(const CreateBody*);

// An absent or null member leaves its field as it is; a text, the empty one too, is applied.
struct UpdateBody {
  std::optional<std::string> content;
  std::optional<std::string> memory_date;
  std::optional<std::string> reminder_at;
  std::optional<std::string> entry_type;
  std::optional<std::string> status;
};
BOOST_DESCRIBE_STRUCT(UpdateBody, (), (content, memory_date, reminder_at, entry_type, status))
const db::RecordFields<UpdateBody>& Fields(const UpdateBody*);

struct AttachmentAnswer {
  int64_t id = 0;
  int64_t memory_id = 0;
  std::string file_name;
  std::string file_url;
  std::string mime_type;
  int64_t file_size = 0;
  std::string thumbnail_url;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(AttachmentAnswer, (),
                      (id, memory_id, file_name, file_url, mime_type, file_size, thumbnail_url, created_at))
const db::RecordFields<AttachmentAnswer>& Fields(const AttachmentAnswer*);

struct EntryAnswer {
  int64_t id = 0;
  std::string content;
  std::string memory_date;
  std::optional<std::string> reminder_at;
  std::string entry_type;
  std::string status;
  std::vector<std::string> tags;
  std::string source;
  std::string session_id;
  std::optional<std::string> role_id;
  std::string role_name;
  std::string role_avatar_url;
  std::string role_color;
  std::vector<AttachmentAnswer> attachments;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(EntryAnswer, (),
                      (id, content, memory_date, reminder_at, entry_type, status, tags, source, session_id, role_id,
                       role_name, role_avatar_url, role_color, attachments, created_at, updated_at))
const db::RecordFields<EntryAnswer>& Fields(const EntryAnswer*);

struct EntryListAnswer {
  std::vector<EntryAnswer> items;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(EntryListAnswer, (), (items, total))
const db::RecordFields<EntryListAnswer>& Fields(const EntryListAnswer*);

struct ActivityDay {
  std::string date;
  int64_t score = 0;
  int64_t level = 0;
  int64_t message_count = 0;
  int64_t memory_count = 0;
};
BOOST_DESCRIBE_STRUCT(ActivityDay, (), (date, score, level, message_count, memory_count))
const db::RecordFields<ActivityDay>& Fields(const ActivityDay*);

struct HeatmapAnswer {
  int64_t year = 0;
  std::vector<ActivityDay> days;
};
BOOST_DESCRIBE_STRUCT(HeatmapAnswer, (), (year, days))
const db::RecordFields<HeatmapAnswer>& Fields(const HeatmapAnswer*);

struct UploadAnswer {
  std::vector<AttachmentAnswer> attachments;
};
BOOST_DESCRIBE_STRUCT(UploadAnswer, (), (attachments))
const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*);

}  // namespace orv::agent::memory
