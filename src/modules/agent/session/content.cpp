/*
 * Turns loosely typed session JSON into fixed shapes and stores single messages. The readers check
 * the JSON type of what they take and fall back to an empty list, an empty text or a default
 * instead of failing. Stored message content is parsed to a list first; its plain text then comes
 * from the normalised blocks, while the sender's name is read from the raw list, because
 * normalising drops the block that holds it. The one database write changes the session's counter
 * and adds the message row in the same transaction, and the session change is announced after that
 * has succeeded.
 */
#include "modules/agent/session/content.h"

#include <charconv>

#include "common/record/json_text.h"
#include "modules/agent/kit/run_slots.h"
#include "modules/agent/role/personal.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

const Json* StringAt(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? &*it : nullptr;
}

Json TextOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

Json Participant(const Json& item, std::string role_id, std::string name) {
  std::string runtime = json::GetString(item, "runtime");
  const Json* mention = StringAt(item, "mention_key");
  auto enabled = item.find("enabled");
  const Json* node = StringAt(item, "node_id");
  const Json* owner = StringAt(item, "owner_node_id");
  Json p = Json::object();
  p["participant_id"] = json::GetString(item, "participant_id");
  p["participant_type"] = "ai";
  p["role_id"] = std::move(role_id);
  p["name"] = name;
  // A blank runtime becomes the default; any other value is kept as written, outer blanks
  // included.
  p["runtime"] = str::Trim(runtime).empty() ? std::string("zede") : runtime;
  p["avatar_url"] = TextOrNull(json::GetString(item, "avatar_url"));
  p["color"] = TextOrNull(json::GetString(item, "color"));
  p["mention_key"] = mention ? *mention : Json(name);
  // Only a real boolean false disables a member: a missing key, 0 or the text "false" all leave it
  // enabled.
  p["enabled"] = enabled != item.end() && enabled->is_boolean() ? enabled->get<bool>() : true;
  // Each of the two node ids stands in for the other when only one is a string: node_id "a" alone
  // gives "a" for both, neither gives "" for both. An empty string counts as given and is not
  // replaced.
  p["node_id"] = node ? *node : owner ? *owner : Json("");
  p["owner_node_id"] = owner ? *owner : node ? *node : Json("");
  return p;
}

Json ParseList(std::string_view text) {
  auto v = json::Parse(text);
  return v && v->is_array() ? std::move(*v) : Json::array();
}

}  // namespace

std::vector<Json> GroupParticipantsFromConfig(const Json& config) {
  std::vector<Json> out;
  auto list = config.is_object() ? config.find("group_participants") : config.end();
  if (!config.is_object() || list == config.end() || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    std::string role_id = str::Trim(json::GetString(item, "role_id"));
    std::string name = str::Trim(json::GetString(item, "name"));
    if (role_id.empty() || name.empty()) continue;
    out.push_back(Participant(item, std::move(role_id), std::move(name)));
  }
  return out;
}

Result<model::Message> CreateSessionMessage(db::Database& db, const std::string& session_id, const std::string& role,
                                            const Json& blocks, const std::string& status, const ContextPtr& run) {
  model::Message m;
  m.message_id = crypto::RandomUUID();
  m.session_id = session_id;
  m.role = role;
  m.content_json = record::JsonText(blocks);
  m.status = status;
  int64_t counted = 0;
  // Asked inside the write: an owner's end or a delete that committed first leaves no row behind.
  auto stored = db.ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    if (run && kit::OwnerGone(run)) return Fail("会话的所有者已离开", ErrorCode::kNotFound);
    // The UPDATE doubles as the existence check: RETURNING yields no row for an unknown session,
    // and the insert is then not reached.
    auto session = tx.Query(
        "UPDATE agent_sessions SET message_count = message_count + 1, last_activity = ? WHERE session_id = ? "
        "RETURNING id",
        {db::V(Time::Now().DBText()), db::V(session_id)});
    if (!session) return Fail(session.error());
    if (session->empty()) return Fail("会话不存在", ErrorCode::kNotFound);
    counted = session->front().Int("id");
    return db::Insert(tx, model::MessageModel(), m);
  });
  if (!stored) return Fail(stored.error());
  // Sent after the transaction has succeeded, so listeners do not hear of a change that was not
  // stored. `counted` is the numeric row id of the session, not its message count.
  db.NotifyCommitted(db::HookEvent{model::SessionModel().Table(), db::Op::Update, {counted}});
  return m;
}

std::vector<Json> NormalizeContentBlocks(const Json& content) {
  std::vector<Json> out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    if (json::GetString(block, "type") == "sender_meta") continue;
    out.push_back(block);
  }
  return out;
}

std::string ContentBlocksText(const std::vector<Json>& blocks) {
  std::string out;
  for (const auto& block : blocks)
    if (json::GetString(block, "type") == "text") out += json::GetString(block, "text");
  return out;
}

std::string ContentTextFromJSON(std::string_view content_json) {
  return ContentBlocksText(NormalizeContentBlocks(ParseList(content_json)));
}

std::string SenderNameFromContent(std::string_view content_json) {
  // Reads the parsed list directly, since NormalizeContentBlocks would remove the block looked
  // for. The first such block decides, even when it has no name.
  for (const auto& block : ParseList(content_json)) {
    if (block.is_object() && json::GetString(block, "type") == "sender_meta") return json::GetString(block, "name");
  }
  return {};
}

std::vector<std::string> StringSlice(const Json& value) { return role::StringsFromAny(value); }

int64_t QueryInt(const http::Request& r, const std::string& name, int64_t fallback) {
  std::string raw = r.Query(name);
  std::string_view v = raw;
  // from_chars skips no white space and accepts no plus sign, so both are taken off before it
  // runs. " +12abc" gives 12, while "abc" and "+-5" give the fallback.
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\n' || v.front() == '\r' ||
                        v.front() == '\v' || v.front() == '\f'))
    v.remove_prefix(1);
  if (v.empty()) return fallback;
  bool negative = v.front() == '-';
  if (v.front() == '+' || v.front() == '-') v.remove_prefix(1);
  // One sign only: from_chars would take a second minus itself.
  if (v.empty() || v.front() < '0' || v.front() > '9') return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end == v.data()) return fallback;
  // n lies between 0 and the largest int64_t, so negating it cannot overflow. Digits beyond that
  // range were already answered with the fallback, which includes the text of the smallest
  // int64_t.
  return negative ? -n : n;
}

}  // namespace orv::agent::session
