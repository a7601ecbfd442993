// The session list with the preview of each session's last message, and the model
// capabilities the front end sizes its context meter with.
//
// A user's last answer is kept with the user's list version (see model/list_version.h) and
// given again while the version stays the same. When it moved, only the sessions marked as
// changed since are read again and put in their places among the kept ones. A list made whole
// (the first, or after many changes) is written straight from the rows of one query into the
// answer text, no records and no JSON values, and sent in pieces once the query is done. What is slow to
// make and rarely changes (the members drawn from a session's config, the preview of a message)
// is kept in a memo keyed by the text it is made from, so a cached piece can never be stale.
#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/record/json_text.h"
#include "common/record/view.h"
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

// One session of a kept list: where its JSON lies in the answer text, and the values the list
// is ordered by.
struct ListEntry {
  std::string session_id;
  // is_pinned, the order of pinning, the order of activity, id: each newest first
  std::array<db::Value, 4> order;
  size_t begin = 0;
  size_t size = 0;
};

// A user's list answer with the list version it was made at.
struct KeptList {
  int64_t version = 0;
  std::string text;
  std::vector<ListEntry> entries;

  size_t Bytes() const { return text.size() + entries.size() * (sizeof(ListEntry) + 64); }
};
using KeptListPtr = std::shared_ptr<const KeptList>;

// Each user's last list answer.
class ListAnswers {
 public:
  KeptListPtr Find(int64_t user_id) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(user_id);
    return it != answers_.end() ? it->second : nullptr;
  }
  // Replaces the user's kept list. Of two requests that race, the older list may win: the next
  // request then reads a few changes more than it needed.
  void Keep(int64_t user_id, KeptListPtr list) {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(user_id); it != answers_.end()) bytes_ -= it->second->Bytes();
    if (bytes_ + list->Bytes() > kMaxBytes) {
      answers_.clear();
      bytes_ = 0;
    }
    bytes_ += list->Bytes();
    answers_[user_id] = std::move(list);
  }

 private:
  static constexpr size_t kMaxBytes = 64 << 20;
  std::mutex mu_;
  std::unordered_map<int64_t, KeptListPtr> answers_;
  size_t bytes_ = 0;
};

// The user's sessions but flow sessions (the private sessions of group members), pinned first
// (most recently pinned first), then most recently active first, then by id (pins and activity in
// the order of writing, model/activity_order.h), in the order of the list's index; each with its
// newest message (the largest row id of its messages, kept in its own small table).
// The session's columns as its answer shows them (SessionView), then those the list adds.
const std::string& ListColumns() {
  static const std::string columns = "SELECT " + SessionView().Columns("s") +
                                     ", s.config_json, m.id, m.role, m.content_json, s.pin_seq, s.activity_seq";
  return columns;
}
constexpr std::string_view kWithLastMessage =
    " LEFT JOIN agent_session_last_messages l ON l.session_id = s.session_id"
    " LEFT JOIN agent_messages m ON m.id = l.message_id";
constexpr std::string_view kNotFlow = "(s.session_type IS NULL OR s.session_type <> 'flow')";

const std::string& ListSQL() {
  static const std::string sql = ListColumns() + " FROM agent_sessions s" + std::string(kWithLastMessage) +
                                 " WHERE s.user_id = ? AND " + std::string(kNotFlow) +
                                 " ORDER BY s.is_pinned DESC, s.pin_seq DESC, s.activity_seq DESC, s.id DESC";
  return sql;
}

// The sessions marked as changed in the user's list since a version, as the list shows them, at
// most a number of them. A session that left the list comes with NULL columns, its id last.
const std::string& ChangedSQL() {
  static const std::string sql =
      ListColumns() + ", c.session_id FROM agent_session_list_changes c LEFT JOIN agent_sessions s"
      " ON s.session_id = c.session_id AND s.user_id = c.user_id AND " + std::string(kNotFlow) +
      std::string(kWithLastMessage) + " WHERE c.user_id = ? AND c.version > ? LIMIT ?";
  return sql;
}

// The places of the columns the list reads by name: the view's, then the list's own.
struct Columns {
  int id, session_id, is_pinned;
  int config, message_id, message_role, message_content, pin_seq, activity_seq, changed_session_id;
};
const Columns& Col() {
  static const Columns c = [] {
    const auto& view = SessionView();
    const int n = static_cast<int>(view.Size());
    return Columns{view.ColumnOf("id"), view.ColumnOf("session_id"), view.ColumnOf("is_pinned"),
                   n, n + 1, n + 2, n + 3, n + 4, n + 5, n + 6};
  }();
  return c;
}

// A list patched from the changes costs about as much per session as a list made whole, so past
// this many changes it is made whole.
constexpr int64_t kMostChangesPatched = 1000;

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
  const Columns& c = Col();
  w.BeginObject();
  SessionView().Write(w, row, 0);
  const std::string_view config = row.Text(c.config);
  memo.Append(out, "config", config, {}, [&] { return ConfigMembers(config); });
  w.Key("last_message");
  if (row.IsNull(c.message_id)) {
    w.String("");
  } else {
    const std::string_view role = row.Text(c.message_role), content = row.Text(c.message_content);
    memo.Append(out, "preview", content, role, [&] { return json::Dump(Json(MessagePreview(role, content))); });
  }
  w.EndObject();
}

// How SQLite orders two values: NULL first, then numbers by value, then texts bytewise, then blobs.
int CompareAsSQLite(const db::Value& a, const db::Value& b) {
  enum Kind { kNull, kNumber, kText, kBlob };
  auto kind = [](const db::Value& v) {
    if (std::holds_alternative<db::Null>(v)) return kNull;
    if (std::holds_alternative<std::string>(v)) return kText;
    if (std::holds_alternative<db::Blob>(v)) return kBlob;
    return kNumber;
  };
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (kind(a) != kind(b)) return sign(kind(a), kind(b));
  switch (kind(a)) {
    case kNull:
      return 0;
    case kNumber: {
      const auto* ia = std::get_if<int64_t>(&a);
      const auto* ib = std::get_if<int64_t>(&b);
      if (ia && ib) return sign(*ia, *ib);
      auto number = [](const db::Value& v) {
        const auto* i = std::get_if<int64_t>(&v);
        return i ? static_cast<long double>(*i) : static_cast<long double>(std::get<double>(v));
      };
      return sign(number(a), number(b));
    }
    case kText:
      return std::get<std::string>(a).compare(std::get<std::string>(b));
    case kBlob:
      return std::get<db::Blob>(a).bytes.compare(std::get<db::Blob>(b).bytes);
  }
  return 0;
}

// Whether a comes before b in the list (every order value newest first).
bool ListedBefore(const ListEntry& a, const ListEntry& b) {
  for (size_t i = 0; i < a.order.size(); ++i)
    if (int c = CompareAsSQLite(a.order[i], b.order[i]); c != 0) return c > 0;
  return false;
}

ListEntry EntryOf(const db::Cursor& row) {
  const Columns& c = Col();
  return {std::string(row.Text(c.session_id)),
          {row.At(c.is_pinned), row.At(c.pin_seq), row.At(c.activity_seq), row.At(c.id)}};
}

// Writes a list in pieces of about this size, so the client reads the start of a long list while
// the rest is sent.
constexpr size_t kWriteAt = 256 << 10;

// The whole list as one query reads it, made into its answer text; nullptr when it could not be
// read to the end. Nothing is sent while the rows are read: a client that stops reading would
// otherwise keep the query's snapshot open, and the -wal could not be checkpointed past it.
std::shared_ptr<KeptList> MakeList(const Module& m, int64_t user_id) {
  ListMemo& memo = m.ctx.Service<ListMemo>();
  auto made = std::make_shared<KeptList>();
  std::string& out = made->text;
  json::TextWriter list(out);
  list.BeginArray();
  auto rows = m.ctx.db->Scan(ListSQL(), {db::V(user_id)}, [&](const db::Cursor& row) {
    size_t begin = out.size();
    WriteSession(list, out, row, memo);
    if (out[begin] == ',') ++begin;
    ListEntry& entry = made->entries.emplace_back(EntryOf(row));
    entry.begin = begin;
    entry.size = out.size() - begin;
  });
  if (!rows) return nullptr;
  out += "]\n";
  return made;
}

// Writes a kept list in the pieces a list being made is sent in: the answer never holds a copy
// of the whole list beside the kept one (at 50,000 sessions, 30 MB each).
void WriteInPieces(http::ResponseWriter& w, std::string_view text) {
  for (size_t at = 0; at < text.size(); at += kWriteAt) w.Write(text.substr(at, kWriteAt));
}

// A session read again since the list was kept, with its JSON.
struct ChangedEntry {
  ListEntry entry;
  std::string text;
};

// The sessions changed in the user's list since the version, sorted as the list shows them,
// and the ids of all changed sessions (those gone from the list too); nullopt when they are
// too many to patch or cannot be read.
struct Changes {
  std::vector<ChangedEntry> listed;
  std::unordered_set<std::string> ids;
};
std::optional<Changes> ChangesSince(const Module& m, int64_t user_id, int64_t version) {
  ListMemo& memo = m.ctx.Service<ListMemo>();
  Changes changes;
  auto rows = m.ctx.db->Scan(ChangedSQL(), {db::V(user_id), db::V(version), db::V(kMostChangesPatched + 1)},
                             [&](const db::Cursor& row) {
                               changes.ids.emplace(row.Text(Col().changed_session_id));
                               if (row.IsNull(Col().id)) return;  // gone from the list
                               ChangedEntry& changed = changes.listed.emplace_back(ChangedEntry{EntryOf(row), {}});
                               json::TextWriter session(changed.text);
                               WriteSession(session, changed.text, row, memo);
                             });
  if (!rows || changes.ids.size() > static_cast<size_t>(kMostChangesPatched)) return std::nullopt;
  std::sort(changes.listed.begin(), changes.listed.end(),
            [](const ChangedEntry& a, const ChangedEntry& b) { return ListedBefore(a.entry, b.entry); });
  return changes;
}

// The kept list brought up to date: the sessions that did not change keep their text and their
// order, and the changed ones are merged in at their places.
std::shared_ptr<KeptList> PatchedList(const KeptList& kept, Changes changes) {
  auto patched = std::make_shared<KeptList>();
  patched->entries.reserve(kept.entries.size() + changes.listed.size());
  size_t changed_bytes = 0;
  for (const ChangedEntry& c : changes.listed) changed_bytes += c.text.size() + 1;
  patched->text.reserve(kept.text.size() + changed_bytes);
  patched->text = "[";
  auto place = [&](ListEntry entry, std::string_view text) {
    if (!patched->entries.empty()) patched->text += ',';
    entry.begin = patched->text.size();
    entry.size = text.size();
    patched->text += text;
    patched->entries.push_back(std::move(entry));
  };
  auto next = changes.listed.begin();
  for (const ListEntry& entry : kept.entries) {
    if (changes.ids.contains(entry.session_id)) continue;
    for (; next != changes.listed.end() && ListedBefore(next->entry, entry); ++next)
      place(std::move(next->entry), next->text);
    place(entry, std::string_view(kept.text).substr(entry.begin, entry.size));
  }
  for (; next != changes.listed.end(); ++next) place(std::move(next->entry), next->text);
  patched->text += "]\n";
  return patched;
}

void WriteList(const Module& m, http::ResponseWriter& w, int64_t user_id) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The version is read before the rows: a write between the two leaves an answer at least as
  // new as its version, and the next request, seeing a newer version, reads that session again.
  auto version = model::ListVersion(*m.ctx.db, user_id);
  ListAnswers& answers = m.ctx.Service<ListAnswers>();
  KeptListPtr kept = version ? answers.Find(user_id) : nullptr;
  if (kept && kept->version == *version) {
    WriteInPieces(w, kept->text);
    return;
  }
  std::shared_ptr<KeptList> made;
  if (kept && kept->version < *version) {
    if (auto changes = ChangesSince(m, user_id, kept->version)) made = PatchedList(*kept, std::move(*changes));
  }
  if (!made) made = MakeList(m, user_id);
  // A list that cannot be read shows as empty, as it always has.
  WriteInPieces(w, made ? std::string_view(made->text) : std::string_view("[]\n"));
  if (version && made) {
    made->version = *version;
    answers.Keep(user_id, std::move(made));
  }
}

}  // namespace

void MountSessionList(orv::contract::Group& g, const Module& m) {
  g.Get("/sessions", Access::kSignedIn,
        [m](const orv::contract::ModuleContext&, http::ResponseWriter& w, http::Request&, const identity::User& user) {
          WriteList(m, w, user.id);
        })
      .Does("List", "Every session of the caller, pinned first, then by last activity")
      .AnswersListOfComponent("agent.session.ListedSession",
                              [](record::Components& out) { return SessionAnswerSchema(out, true); });
  g.Get("/sessions/model-context", Access::kOpen,
        [](const orv::contract::ModuleContext&, http::Request&) -> Result<Json> {
          return modelcatalog::CapabilitiesResponse();
        })
      .Does("ModelContext", "The context window of each known model, and the default compaction size")
      .Answers<ModelContextAnswer>();
}

}  // namespace orv::agent::session
