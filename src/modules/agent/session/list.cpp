// The session list with the preview of each session's last message, and the model
// capabilities the front end sizes its context meter with.
//
// A user's last answer is kept with the user's list version (see model/list_version.h) and
// given again while the version stays the same. Otherwise the list is written straight from the
// rows of one query into the answer text, no records and no JSON values, and sent in pieces as
// it is made. What is slow to make and rarely changes (the members drawn from a session's
// config, the preview of a message) is kept in a memo keyed by the text it is made from, so a
// cached piece can never be stale.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/record/json_text.h"
#include "common/response/response.h"
#include "modules/agent/model/list_version.h"
#include "modules/agent/modelcatalog/catalog.h"
#include "modules/agent/session/list_preview.h"
#include "modules/agent/session/session.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"
#include "platform/json/writer.h"

namespace orv::agent::session {

namespace {

using orv::contract::Access;

// Encoded JSON pieces by the texts they were made from, bounded by starting afresh when full.
class ListMemo {
 public:
  // Appends the piece made from the source texts to out, making it first when it is not kept.
  // Pieces are keyed by a 64-bit hash and the lengths of the texts they were made from.
  void Append(std::string& out, std::string_view kind, std::string_view source, std::string_view more,
              const std::function<std::string()>& make) {
    const std::hash<std::string_view> hash;
    const Key key{hash(kind) ^ (hash(source) << 1) ^ (hash(more) * 0x9E3779B97F4A7C15ULL),
                  source.size() + (more.size() << 32)};
    {
      std::lock_guard lock(mu_);
      if (auto it = pieces_.find(key); it != pieces_.end()) {
        out += it->second;
        return;
      }
    }
    std::string piece = make();
    out += piece;
    std::lock_guard lock(mu_);
    if (pieces_.size() >= kMaxPieces) pieces_.clear();
    pieces_.emplace(key, std::move(piece));
  }

 private:
  static constexpr size_t kMaxPieces = 200'000;
  struct Key {
    size_t hash;
    size_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return k.hash ^ (k.size * 0x9E3779B97F4A7C15ULL); }
  };
  std::mutex mu_;
  std::unordered_map<Key, std::string, KeyHash> pieces_;
};

// Each user's last list answer with the list version it was made at.
class ListAnswers {
 public:
  using Text = std::shared_ptr<const std::string>;

  Text Find(int64_t user_id, int64_t version) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(user_id);
    return it != answers_.end() && it->second.version == version ? it->second.text : nullptr;
  }
  void Keep(int64_t user_id, int64_t version, std::string text) {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(user_id); it != answers_.end()) bytes_ -= it->second.text->size();
    if (bytes_ + text.size() > kMaxBytes) {
      answers_.clear();
      bytes_ = 0;
    }
    bytes_ += text.size();
    answers_[user_id] = {version, std::make_shared<const std::string>(std::move(text))};
  }

 private:
  static constexpr size_t kMaxBytes = 64 << 20;
  struct Answer {
    int64_t version;
    Text text;
  };
  std::mutex mu_;
  std::unordered_map<int64_t, Answer> answers_;
  size_t bytes_ = 0;
};

// The user's sessions but flow sessions (the private sessions of group members), pinned first
// (most recently pinned first), then by last activity and id, newest first; each with its
// newest message (the largest row id of its messages, kept in its own small table).
constexpr std::string_view kListSQL =
    "SELECT s.id, s.session_id, s.user_id, s.session_type, s.runtime, s.name, s.system_prompt, s.max_turns, "
    "s.role_id, s.role_name, s.role_avatar_url, s.role_color, s.message_count, s.unread_count, s.total_cost, "
    "s.is_pinned, s.is_primary, s.pinned_at, s.last_activity, s.created_at, s.updated_at, s.config_json, "
    "m.id, m.role, m.content_json "
    "FROM agent_sessions s LEFT JOIN agent_session_last_messages l ON l.session_id = s.session_id "
    "LEFT JOIN agent_messages m ON m.id = l.message_id "
    "WHERE s.user_id = ? AND (s.session_type IS NULL OR s.session_type <> 'flow') "
    "ORDER BY s.is_pinned DESC, s.pinned_at DESC, s.last_activity DESC, s.id DESC";

enum Column {
  kId, kSessionId, kUserId, kType, kRuntime, kName, kSystemPrompt, kMaxTurns, kRoleId, kRoleName,
  kRoleAvatarUrl, kRoleColor, kMessageCount, kUnreadCount, kTotalCost, kIsPinned, kIsPrimary, kPinnedAt,
  kLastActivity, kCreatedAt, kUpdatedAt, kConfig, kMessageId, kMessageRole, kMessageContent
};

void TextOrNull(json::TextWriter& w, std::string_view text) {
  if (text.empty()) w.Null();
  else w.String(text);
}

// A time column as the session's JSON shows it (see SessionResponse).
void TimeMember(json::TextWriter& w, const db::Cursor& row, int column) {
  w.String(record::TimeText(db::detail::DecodeTime(row.At(column))));
}

// ",\"group_participants\":...,\"config\":{...}": the closing members drawn from the config.
std::string ConfigMembers(std::string_view config_text) {
  Json j = Json::object();
  AddConfigMembers(j, record::JsonTextObject(config_text));
  std::string text = json::Dump(j);
  text.front() = ',';
  text.pop_back();
  return text;
}

void WriteSession(json::TextWriter& w, std::string& out, const db::Cursor& row, ListMemo& memo) {
  w.BeginObject();
  w.Key("id"); w.Int(row.Int(kId));
  w.Key("session_id"); w.String(row.Text(kSessionId));
  w.Key("user_id"); w.Int(row.Int(kUserId));
  w.Key("type"); w.String(row.Text(kType).empty() ? std::string_view("ai") : row.Text(kType));
  w.Key("runtime"); w.String(row.Text(kRuntime));
  w.Key("name"); w.String(row.Text(kName));
  w.Key("system_prompt"); TextOrNull(w, row.Text(kSystemPrompt));
  w.Key("max_turns"); w.Int(row.Int(kMaxTurns));
  w.Key("role_id"); TextOrNull(w, row.Text(kRoleId));
  w.Key("role_name"); TextOrNull(w, row.Text(kRoleName));
  w.Key("role_avatar_url"); TextOrNull(w, row.Text(kRoleAvatarUrl));
  w.Key("role_color"); TextOrNull(w, row.Text(kRoleColor));
  w.Key("message_count"); w.Int(row.Int(kMessageCount));
  w.Key("unread_count"); w.Int(row.Int(kUnreadCount));
  w.Key("total_cost"); w.Double(row.Real(kTotalCost));
  w.Key("is_pinned"); w.Bool(row.Int(kIsPinned) != 0);
  w.Key("is_primary"); w.Bool(row.Int(kIsPrimary) != 0);
  w.Key("pinned_at");
  if (row.IsNull(kPinnedAt)) w.Null();
  else w.String(db::detail::DecodeTime(row.At(kPinnedAt)).RFC3339Nano());
  w.Key("last_activity"); TimeMember(w, row, kLastActivity);
  w.Key("created_at"); TimeMember(w, row, kCreatedAt);
  w.Key("updated_at"); TimeMember(w, row, kUpdatedAt);
  const std::string_view config = row.Text(kConfig);
  memo.Append(out, "config", config, {}, [&] { return ConfigMembers(config); });
  w.Key("last_message");
  if (row.IsNull(kMessageId)) {
    w.String("");
  } else {
    const std::string_view role = row.Text(kMessageRole), content = row.Text(kMessageContent);
    memo.Append(out, "preview", content, role, [&] { return json::Dump(Json(MessagePreview(role, content))); });
  }
  w.EndObject();
}

// Writes the list in pieces of about this size, so the client reads the start of a long list
// while the rest is made.
constexpr size_t kWriteAt = 256 << 10;

// Writes the list as it is made and gives back the whole text; nullopt when it could not be
// read to the end.
std::optional<std::string> WriteMadeList(const Module& m, http::ResponseWriter& w, int64_t user_id) {
  ListMemo& memo = m.ctx.Service<ListMemo>();
  std::string whole, out;
  json::TextWriter list(out);
  list.BeginArray();
  bool started = false;
  auto rows = m.ctx.db->Scan(kListSQL, {db::V(user_id)}, [&](const db::Cursor& row) {
    WriteSession(list, out, row, memo);
    if (out.size() >= kWriteAt) {
      started = true;
      w.Write(out);
      whole += out;
      out.clear();
    }
  });
  // A list that cannot be read shows as empty, as it always has; one that fails part way ends
  // with the sessions already sent.
  if (!rows && !started) out = "[";
  out += "]\n";
  w.Write(out);
  if (!rows) return std::nullopt;
  whole += out;
  return whole;
}

void WriteList(const Module& m, http::ResponseWriter& w, int64_t user_id) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The version is read before the rows: a write between the two leaves an answer at least as
  // new as its version, and the next request, seeing a newer version, makes the list again.
  auto version = model::ListVersion(*m.ctx.db, user_id);
  ListAnswers& answers = m.ctx.Service<ListAnswers>();
  if (version) {
    if (auto kept = answers.Find(user_id, *version)) {
      w.Write(*kept);
      return;
    }
  }
  auto made = WriteMadeList(m, w, user_id);
  if (version && made) answers.Keep(user_id, *version, std::move(*made));
}

}  // namespace

void MountSessionList(orv::contract::Group& g, const Module& m) {
  g.Get("/sessions", Access::kSignedIn,
        [m](const orv::contract::ModuleContext&, http::ResponseWriter& w, http::Request&, const identity::User& user) {
          WriteList(m, w, user.id);
        });
  g.Get("/sessions/model-context", Access::kOpen,
        [](const orv::contract::ModuleContext&, http::Request&) -> Result<Json> {
          return modelcatalog::CapabilitiesResponse();
        });
}

}  // namespace orv::agent::session
