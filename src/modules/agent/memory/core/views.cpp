/*
 * Turns stored memory entries and their attachments into the JSON objects handed to callers.
 * SingleView and BatchViews gather the same parts, the row, the role's look and the attachment
 * list, and both finish in EntryView, so an entry has the same keys whichever way it was read.
 * They differ on failure: SingleView returns the query's error, while BatchViews goes on with that
 * part empty.
 */
#include "modules/agent/memory/core/views.h"

#include <map>
#include <set>

#include "modules/agent/memory/core/local_time.h"
#include "modules/agent/memory/core/text.h"
#include "modules/agent/model/role.h"
#include "modules/agent/role/role.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::memory {

namespace {

// Left at its default, three empty strings, when the entry names no role, the role is not found or
// CanUseRole refuses the entry's owner.
struct RoleLook {
  std::string name, avatar_url, color;
};

// Text that does not parse, or parses to something else such as {"a":1}, gives an empty list, so
// one bad row cannot fail a whole page.
Json StoredTags(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_array()) return Json::array();
  return *parsed;
}

Json EntryView(const model::MemoryEntry& e, const RoleLook& role, Json attachments) {
  Json v = Json::object();
  v["id"] = e.id;
  v["content"] = e.content;
  v["memory_date"] = LocalMinuteText(e.memory_date);
  v["reminder_at"] = e.reminder_at ? Json(ToLocal(*e.reminder_at).RFC3339Nano()) : Json(nullptr);
  v["entry_type"] = e.entry_type;
  // A stored status that NormalizeStatus has no value for is shown as pending.
  v["status"] = NormalizeStatus(e.status).value_or("pending");
  v["tags"] = StoredTags(e.tags_json);
  v["source"] = e.source;
  v["session_id"] = e.session_id;
  v["role_id"] = json::OrNull(e.role_id);
  v["role_name"] = role.name;
  v["role_avatar_url"] = role.avatar_url;
  v["role_color"] = role.color;
  v["attachments"] = std::move(attachments);
  v["created_at"] = json::FromTime(e.created_at);
  v["updated_at"] = json::FromTime(e.updated_at);
  return v;
}

// A null and a blank role id both become empty, which the callers take as no role.
std::string RoleIdOf(const model::MemoryEntry& e) { return e.role_id ? str::Trim(*e.role_id) : std::string(); }

}  // namespace

Json AttachmentView(const model::MemoryAttachment& a) {
  Json v = Json::object();
  v["id"] = a.id;
  v["memory_id"] = a.memory_id;
  v["file_name"] = a.file_name;
  v["file_url"] = a.file_url;
  v["mime_type"] = a.mime_type;
  v["file_size"] = a.file_size;
  v["thumbnail_url"] = a.thumbnail_url;
  v["created_at"] = json::FromTime(a.created_at);
  return v;
}

Result<Json> SingleView(db::Executor& ex, const model::MemoryEntry& entry) {
  RoleLook role;
  if (std::string id = RoleIdOf(entry); !id.empty()) {
    auto found = db::Query(ex, model::RoleModel()).Where("role_id = ?", {db::V(id)}).Take();
    if (!found) return Fail(found.error());
    // No row is not an error here: the entry is still shown, with its role_id but an empty look.
    if (*found && role::CanUseRole(**found, entry.user_id)) role = {(*found)->name, (*found)->avatar_url, (*found)->color};
  }
  auto attachments = db::Query(ex, model::MemoryAttachmentModel()).Where("memory_id = ?", {db::V(entry.id)}).Order("id ASC").All();
  if (!attachments) return Fail(attachments.error());
  Json list = Json::array();
  for (const auto& a : *attachments) list.push_back(AttachmentView(a));
  return EntryView(entry, role, std::move(list));
}

Json BatchViews(db::Executor& ex, const std::vector<model::MemoryEntry>& entries) {
  std::set<std::string> role_ids;
  db::Args memory_ids;
  for (const auto& e : entries) {
    if (std::string id = RoleIdOf(e); !id.empty()) role_ids.insert(id);
    memory_ids.push_back(db::V(e.id));
  }
  std::map<std::string, model::Role> roles;
  // Without ids the query is skipped, so no empty IN list is sent.
  if (!role_ids.empty()) {
    db::Args ids;
    for (const auto& id : role_ids) ids.push_back(db::V(id));
    if (auto found = db::Query(ex, model::RoleModel()).WhereIn("role_id", ids).All())
      for (const auto& r : *found) roles.emplace(r.role_id, r);
  }
  std::map<int64_t, Json> attachments;
  if (!memory_ids.empty()) {
    // The first attachment of an entry creates its array and later ones find it; the order by id
    // keeps each array as SingleView lists it.
    if (auto found = db::Query(ex, model::MemoryAttachmentModel()).WhereIn("memory_id", memory_ids).Order("memory_id ASC, id ASC").All())
      for (const auto& a : *found) attachments.try_emplace(a.memory_id, Json::array()).first->second.push_back(AttachmentView(a));
  }
  Json out = Json::array();
  for (const auto& e : entries) {
    auto role = roles.find(RoleIdOf(e));
    auto files = attachments.find(e.id);
    // Checked for each entry against its own user_id, since entries sharing a role row may have
    // different owners.
    const bool shown = role != roles.end() && role::CanUseRole(role->second, e.user_id);
    out.push_back(EntryView(e, shown ? RoleLook{role->second.name, role->second.avatar_url, role->second.color} : RoleLook{},
                            files == attachments.end() ? Json::array() : files->second));
  }
  return out;
}

}  // namespace orv::agent::memory
