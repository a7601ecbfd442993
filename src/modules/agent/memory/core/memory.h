#pragma once
// The memory calendar: short entries of one user (notes, reminders, to-dos) on a date and
// time, with hashtags taken from the text and up to nine attached files stored below
// static/uploads/memories/<user id>/<memory id>/. Every operation takes the owner first and
// treats another user's row exactly like a missing one. Errors are values whose message is the
// text the memory routes and tools hand on unchanged; their code says the kind (kNotFound for
// a missing entry or attachment, kInvalid for refused input, kForbidden from the path rule).
//
//   memory::Service svc(ctx);
//   auto entry = svc.Create(user_id, {.content = "明天开会 #工作", .source = "agent",
//                                     .session_id = session.session_id});
//   auto file = svc.AddAttachmentFromPath(user_id, (*entry)["id"], "notes/a.md", 0, session);
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/model/memory.h"
#include "modules/agent/model/session.h"
#include "platform/core/confined.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::memory {

inline constexpr int kMaxAttachments = 9;
// Size limits of one attached file: browser uploads and files copied from a workspace.
inline constexpr int64_t kUploadSizeLimit = 50LL * 1024 * 1024;
inline constexpr int64_t kWorkspaceSizeLimit = 1024LL * 1024 * 1024;
inline constexpr std::string_view kAttachmentURLPrefix = "/static/uploads/memories/";

// The texts of a new entry as the caller received them; empty texts take the defaults (the
// present minute, no reminder, a note, a manual entry, no session, no role).
struct NewEntry {
  std::string content;
  std::string memory_date;
  std::string reminder_at;
  std::string entry_type;
  std::string source;
  std::string session_id;
  std::string role_id;
};

// A change of an entry: an absent field stays; a present empty text is a value (an empty
// reminder clears the reminder).
struct EntryChange {
  std::optional<std::string> content;
  std::optional<std::string> memory_date;
  std::optional<std::string> reminder_at;
  std::optional<std::string> entry_type;
  std::optional<std::string> status;
};

// The filter of a listing, every text as the caller received it.
struct ListQuery {
  std::string query;  // in the content or an attachment's file name
  std::string start_date;
  std::string end_date;
  std::string reminder_start_date;
  std::string reminder_end_date;
  std::string entry_type;  // "note", "reminder"; empty or "all" for any
  std::string status;      // "pending"/"active", "confirmed"/"completed"; anything else for all
  std::vector<std::string> tags;  // each with or without a leading "#"
  std::string role_id;
  int64_t limit = 100;  // 1 to 500, else 100
  int64_t offset = 0;
  // 0: each entry's whole content. Else at most this many characters of it are read from the
  // store, and the view of an entry cut so carries "content_length", the characters it holds.
  int64_t content_chars = 0;
};

struct ListPage {
  Json items = Json::array();  // entry views, newest memory date first
  int64_t total = 0;
};

// An attachment whose file the caller has stored already.
struct NewAttachment {
  std::string file_name;
  std::string file_url;
  std::string mime_type;
  int64_t file_size = 0;
  std::string thumbnail_url;
};

// Entry views: "id", "content", "memory_date" (local "YYYY-MM-DD HH:MM"), "reminder_at"
// (RFC 3339 or null), "entry_type", "status", "tags", "source", "session_id", "role_id",
// "role_name", "role_avatar_url", "role_color", "attachments", "created_at", "updated_at".
// Attachment views: "id", "memory_id", "file_name", "file_url", "mime_type", "file_size",
// "thumbnail_url", "created_at".
class Service {
 public:
  // The context gives the database and, for files named by an agent, the workspace rule. A
  // service is a view made for a call or a request: it borrows the context.
  explicit Service(const ::orv::contract::ModuleContext& ctx);

  Result<Json> Create(int64_t user_id, const NewEntry& entry) const;
  Result<Json> Update(int64_t user_id, int64_t memory_id, const EntryChange& change) const;
  // Removes the entry and its attachment rows in one transaction, then their stored files
  // (failures of the file removal are ignored).
  Result<> Delete(int64_t user_id, int64_t memory_id) const;
  Result<ListPage> List(int64_t user_id, const ListQuery& query) const;
  // The days of a local calendar year with activity (messages of the user's sessions and
  // memory entries), ascending: "date", "score", "level", "message_count", "memory_count". A
  // year outside 2000 to 2200 means the current one.
  Result<Json> Heatmap(int64_t user_id, int year) const;

  // Inserts the row of a file; the limit of nine is checked in the same transaction as the
  // insert. The file is staged (confined::StagedFile at its stored name) and put in place only
  // once its row is written, so that no kill leaves a file in the store that no row names; a
  // file that cannot be put in place takes its row back (TakeBackAttachment).
  Result<Json> AddAttachment(int64_t user_id, int64_t memory_id, const NewAttachment& attachment) const;
  // Removes the row AddAttachment added, and nothing else: its file never came into place.
  Result<> TakeBackAttachment(int64_t attachment_id) const;
  // Copies a file of the session's workspace (or of a folder added to the session) into the
  // memory store and attaches it. index numbers the file within its batch (0 for the first).
  Result<Json> AddAttachmentFromPath(int64_t user_id, int64_t memory_id, std::string_view path, int index,
                                     const model::Session& session) const;
  Result<Json> DeleteAttachment(int64_t user_id, int64_t memory_id, int64_t attachment_id) const;
  // How many attachments of the user's entry carry this file name.
  Result<int64_t> CountAttachmentsNamed(int64_t user_id, int64_t memory_id, std::string_view file_name) const;

 private:
  // The page's entries and, with content_chars, the characters of each content that was cut.
  struct Entries {
    std::vector<model::MemoryEntry> rows;
    std::map<int64_t, int64_t> cut;  // id -> characters of the whole content
  };
  Result<Entries> PageOfEntries(const std::string& where, const db::Args& args, int64_t limit, int64_t offset,
                                int64_t content_chars) const;

  const ::orv::contract::ModuleContext& ctx_;
};

// A note carries a handful of hashtags; a hundred is far beyond any written by hand, and keeps
// what each entry stores, shows and is filtered by small whatever its content holds.
inline constexpr size_t kMaxTagsPerMemory = 100;
// The tags a listing may filter by at once: a person picks a few, and each one costs a lookup
// per entry that matches the other conditions.
inline constexpr size_t kMaxFilterTags = 20;

// The characters of one tag; a longer run gives its first ones.
inline constexpr size_t kMaxTagCharacters = 32;
// The "#" marks a text's tags are looked for at; a text of more (a megabyte of "#a" holds half a
// million) has its later tags not kept, as those beyond kMaxTagsPerMemory.
inline constexpr size_t kMaxTagMarks = 20'000;

// The hashtags of a text in order of first appearance, each once (letter case ignored, the
// first form kept): "#" and 1 to 32 letters, digits, "_" or "-" of any script. Tags after the
// first kMaxTagsPerMemory distinct ones, and tags after the first kMaxTagMarks "#", are not kept.
std::vector<std::string> ExtractTags(std::string_view text);

// The lower-cased extension with its dot (".md"); ".dockerfile" for a file named Dockerfile;
// empty when there is none.
std::string AttachmentExtension(std::string_view file_name);
// Checks a file before it is stored: a usable name (no NUL byte), size at most limit, an allowed
// extension.
Result<> ValidateAttachmentFile(std::string_view file_name, int64_t size, int64_t limit);
// The folder an entry's files are stored in, the stored name of the index-th file of a batch,
// and the URL of a stored name.
std::string AttachmentDir(int64_t user_id, int64_t memory_id);
// That folder opened through the confined file kit, made where missing: files are created
// beneath it, never through a link inside the memory store.
Result<confined::Folder> MakeAttachmentFolder(int64_t user_id, int64_t memory_id);
std::string StoredFileName(int index, std::string_view file_name);
std::string AttachmentURL(int64_t user_id, int64_t memory_id, std::string_view stored_name);
// The type of a stored file: the table's type for the extension (parameters dropped), else
// the type sniffed from the first bytes, else "application/octet-stream".
std::string AttachmentMimeType(std::string_view file_name, std::string_view first_bytes);
// Deletes the stored file of a URL of the memory store; refuses every other URL. A file that
// is already gone counts as removed.
Result<> RemoveAttachmentFile(std::string_view url);

}  // namespace orv::agent::memory
