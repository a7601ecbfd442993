/*
 * Describes the members of the memory routes' bodies and answers: meaning, allowed values, length
 * limits and whether they are required. Each Fields overload is chosen by its pointer type alone,
 * as the unnamed argument is never read. Its table is built on the first call and then shared, so
 * the returned reference stays valid while the program runs. A member left out of a table simply
 * has no notes there.
 */
#include "modules/agent/memory/answers.h"

#include "modules/agent/model/memory.h"

namespace orv::agent::memory {

// Only the content is required. The entry_type limit is taken from the model's own field, so the
// two can't drift apart.
const db::RecordFields<CreateBody>& Fields(const CreateBody*) {
  static const db::RecordFields<CreateBody> f = {
      {&CreateBody::content,
       {.doc = "the text; its hashtags become the tags", .required = true, .max_length = kMaxContentLength}},
      {&CreateBody::memory_date,
       {.doc = "local \"YYYY-MM-DD HH:MM[:SS]\", RFC 3339 or \"YYYY-MM-DD\"; the present minute when empty"}},
      {&CreateBody::reminder_at, {.doc = "local \"YYYY-MM-DD HH:MM[:SS]\" or RFC 3339; none when empty"}},
      {&CreateBody::entry_type,
       {.doc = "\"reminder\" or \"todo\" make a reminder, as does a reminder time",
        .max_length = db::TextLimitOf(&model::MemoryEntry::entry_type)}},
  };
  return f;
}

// Nothing is required, since an absent member means no change. An empty text differs by member: it
// keeps memory_date but clears reminder_at.
const db::RecordFields<UpdateBody>& Fields(const UpdateBody*) {
  static const db::RecordFields<UpdateBody> f = {
      {&UpdateBody::memory_date, {.doc = "as when created; empty keeps the date, cut to the minute"}},
      {&UpdateBody::reminder_at, {.doc = "as when created; empty clears the reminder; a change reopens the entry"}},
      {&UpdateBody::content, {.max_length = kMaxContentLength}},
      {&UpdateBody::entry_type, {.max_length = db::TextLimitOf(&model::MemoryEntry::entry_type)}},
      {&UpdateBody::status,
       {.values = {"pending", "active", "confirmed", "completed"},
        .max_length = db::TextLimitOf(&model::MemoryEntry::status)}},
  };
  return f;
}

const db::RecordFields<AttachmentAnswer>& Fields(const AttachmentAnswer*) {
  static const db::RecordFields<AttachmentAnswer> f = {
      {&AttachmentAnswer::file_url, {.doc = "under /static/uploads/memories/, served to the owner only"}},
      {&AttachmentAnswer::file_size, {.doc = "bytes"}},
      {&AttachmentAnswer::thumbnail_url, {.doc = "the file's own address for an image, else empty"}},
  };
  return f;
}

// The values an answer can show are fewer than those UpdateBody takes: status lists two here and
// four there.
const db::RecordFields<EntryAnswer>& Fields(const EntryAnswer*) {
  static const db::RecordFields<EntryAnswer> f = {
      {&EntryAnswer::memory_date, {.doc = "local \"YYYY-MM-DD HH:MM\""}},
      {&EntryAnswer::reminder_at, {.doc = "RFC 3339 in local time, or null"}},
      {&EntryAnswer::entry_type, {.values = {"note", "reminder"}}},
      {&EntryAnswer::status, {.values = {"pending", "confirmed"}}},
      {&EntryAnswer::source, {.values = {"manual", "agent"}}},
      {&EntryAnswer::role_name, {.doc = "of the role named by role_id; empty when none"}},
      {&EntryAnswer::attachments, {.doc = "oldest first"}},
  };
  return f;
}

const db::RecordFields<EntryListAnswer>& Fields(const EntryListAnswer*) {
  static const db::RecordFields<EntryListAnswer> f = {
      {&EntryListAnswer::total, {.doc = "every matching entry, before limit and offset"}},
  };
  return f;
}

// Ten messages and five memories score 15, which is level 3; a score of 14 is still level 2, and
// 60 is already level 5.
const db::RecordFields<ActivityDay>& Fields(const ActivityDay*) {
  static const db::RecordFields<ActivityDay> f = {
      {&ActivityDay::date, {.doc = "local \"YYYY-MM-DD\""}},
      {&ActivityDay::score, {.doc = "message_count + memory_count"}},
      {&ActivityDay::level, {.doc = "1 up to 4, 2 up to 14, 3 below 30, 4 below 60, 5 from 60"}},
  };
  return f;
}

// Asked for 1999, the answer says year 1999 but its days are those of the current year. Days
// without activity are left out, so the list may have gaps.
const db::RecordFields<HeatmapAnswer>& Fields(const HeatmapAnswer*) {
  static const db::RecordFields<HeatmapAnswer> f = {
      {&HeatmapAnswer::year, {.doc = "as asked; the days are of the current year when it lies outside 2000 to 2200"}},
      {&HeatmapAnswer::days, {.doc = "the days with activity, ascending"}},
  };
  return f;
}

const db::RecordFields<UploadAnswer>& Fields(const UploadAnswer*) {
  static const db::RecordFields<UploadAnswer> f = {
      {&UploadAnswer::attachments, {.doc = "in the order of the request"}},
  };
  return f;
}

}  // namespace orv::agent::memory
