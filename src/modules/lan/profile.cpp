/*
 * Serves profile pictures to peers and keeps local copies of the pictures that peers announce.
 * Outgoing pictures pass through ServeProfileImage, which limits them to two folders and to image
 * types. Incoming ones are downloaded from a contact's endpoint, checked, stored in a folder per
 * owner under a name derived from their content, and then written into the contact or member rows.
 * From there the change goes on to conversations, session configs and events. A set of keys behind
 * avatar_mu_ keeps the same picture from being downloaded twice at once.
 */
#include "modules/lan/profile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>

#include "modules/lan/contacts.h"
#include "modules/lan/manager.h"
#include "modules/lan/store.h"
#include "platform/core/logf.h"
#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "platform/core/confined.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/static_files.h"

namespace orv::lan {

namespace {

// The only folders below the static folder whose pictures go to peers: uploaded pictures and
// the cached pictures of contacts. Never the rest of uploads/: the memory store there holds
// users' private attachments.
constexpr std::string_view kServedFolders[] = {"uploads/files/", "lan/avatars/"};

// Expects a path without a leading slash. The folder names end in a slash, so
// "uploads/files2/a.png" does not count as inside "uploads/files/".
bool InServedFolder(std::string_view rel) {
  for (auto folder : kServedFolders)
    if (str::StartsWith(rel, folder)) return true;
  return false;
}

// The path of an address: a bare path, or what follows the host of a full URL; no query.
std::string AddressPath(std::string_view address) {
  std::string_view rest = address;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return std::string(rest);
}

bool IsServedImage(std::string_view rel) {
  // Goes by the file extension alone; the content is not opened here.
  std::string type = http::TypeByExtension(rel);
  // SVG can carry scripts: not a picture a peer gets.
  return str::StartsWith(type, "image/") && !str::StartsWith(type, "image/svg");
}

}  // namespace

// Answers an unsuitable address with a plain "not found", whether it is malformed, outside the
// folders or not an image, so the caller does not learn which.
void ServeProfileImage(http::ResponseWriter& w, const http::Request& r, const std::string& static_dir,
                       std::string_view address) {
  // Decoding must come before cleaning and the folder check, since an escaped ".." would otherwise
  // be judged as an ordinary name.
  auto decoded = http::PathUnescape(AddressPath(address));
  if (!decoded || !str::StartsWith(*decoded, "/static/")) return http::NotFound(w);
  // Only "/static" is cut off, so the path is still rooted when it is cleaned; then the leading
  // slash goes. "/static/lan/avatars/1/a.png" ends as "lan/avatars/1/a.png".
  std::string rel = http::CleanPath(decoded->substr(std::string_view("/static").size())).substr(1);
  if (!InServedFolder(rel) || !IsServedImage(rel)) return http::NotFound(w);
  http::StaticOptions options;
  options.set_headers = [](http::ResponseWriter& out, const std::string&, std::string_view) {
    // The type was judged by extension, so the receiver must not guess another one from the bytes.
    out.Header().Set("X-Content-Type-Options", "nosniff");
  };
  // Repeats both tests on the path that ServeFile passes in, as the ones above saw only the path
  // written in the address.
  options.refuse = [](std::string_view real_rel) { return !InServedFolder(real_rel) || !IsServedImage(real_rel); };
  options.single_link = true;
  http::ServeFile(w, r, static_dir, rel, options);
}

void ServeProfileAsset(Manager& m, http::ResponseWriter& w, const http::Request& r, std::string_view caller) {
  const int64_t owner = m.Owner();
  const std::string participant = str::Trim(r.Query("participant_id"));
  if (owner == 0 || caller.empty() || participant.empty()) return http::NotFound(w);
  // Row a is the AI member whose picture is asked for, and row h is the caller's own human member
  // in the same conversation. A peer therefore gets the picture only while both are active members
  // of a shared conversation. LIMIT 1 suffices, as one shared conversation is proof enough.
  auto rows = m.Context().db->Query(
      "SELECT a.avatar_url FROM lan_conversation_members a JOIN lan_conversation_members h "
      "ON h.owner_user_id = a.owner_user_id AND h.conversation_id = a.conversation_id "
      "WHERE a.owner_user_id = ? AND a.participant_id = ? AND a.participant_type = 'ai' AND a.is_active = 1 "
      "AND h.node_id = ? AND h.participant_type = 'human' AND h.is_active = 1 LIMIT 1",
      {db::V(owner), db::V(participant), db::V(std::string(caller))});
  // A failed query and a missing membership give the same answer.
  if (!rows || rows->empty()) return http::NotFound(w);
  ServeProfileImage(w, r, m.Options().static_dir, (*rows)[0].Text("avatar_url"));
}

// Tries the content type first, then the extension in the remote address, and falls back to
// ".img", so the result is never empty.
std::string AvatarExtension(std::string_view content_type, std::string_view remote_address) {
  const std::string type = str::ToLower(str::Trim(content_type));
  // JPEG is settled by hand, because otherwise the extension would depend on which one the type
  // table lists first.
  if (type == "image/jpeg" || type == "image/jfif" || type == "image/pjpeg") return ".jpg";
  if (auto known = http::ExtensionsByType(type); !known.empty()) return known.front();
  std::string path = AddressPath(remote_address);
  auto dot = path.rfind('.');
  // The dot must belong to the last path segment: in "/a.b/pic" it sits in a folder name, so there
  // is no extension to take.
  if (dot != std::string::npos && path.find_first_of("/\\", dot) == std::string::npos) {
    std::string ext = path.substr(dot);
    // The peer chooses this text and it becomes part of a local file name, so only letters and
    // digits pass. The length includes the dot: ".jpeg" counts 5, and at most seven characters may
    // follow the dot.
    const bool plain = ext.size() > 1 && ext.size() <= 8 &&
                       std::all_of(ext.begin() + 1, ext.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (plain) return ext;
  }
  return ".img";
}

// Drops other characters instead of replacing them, so no slash or dot from a peer reaches a file
// name. Different inputs can meet, as "a:b" and "ab" do; the content hash the callers append still
// tells different pictures apart.
std::string SafeProfilePart(std::string_view text) {
  std::string out;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') out += c;
  return out.empty() ? "contact" : out;
}

}  // namespace orv::lan

namespace orv::lan {

namespace {

// Cuts parameters off: "image/png; charset=x" gives "image/png".
std::string MediaType(const httpclient::Response& resp) {
  std::string type = resp.Header("Content-Type");
  if (auto semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  return str::Trim(type);
}

// Writes the picture under the owner's cache folder by way of a temporary file; the local
// address on success.
Result<std::string> StoreAvatar(const std::string& static_dir, int64_t owner, const std::string& file,
                                const std::string& bytes) {
  // Each owner has a folder, so two local users who know the same node do not share files.
  auto folder = confined::MakeServerFolders(static_dir, "lan/avatars/" + std::to_string(owner));
  if (!folder) return Fail("create avatar folder: " + folder.error().message);
  if (auto written = folder->ReplaceFile(file, bytes); !written) return Fail("store avatar: " + written.error().message);
  // The address starts with "/static/" because ServeProfileImage and CachedLANAvatarExists both
  // expect that form.
  return "/static/lan/avatars/" + std::to_string(owner) + "/" + file;
}

// The picture of an answer, or why it is not one.
Result<std::string> PictureOf(const httpclient::Response& resp) {
  if (!str::StartsWith(MediaType(resp), "image/")) return Fail("头像响应类型无效: " + MediaType(resp));
  // A body of exactly kMaxAvatarBytes passes. The requests set their own limit one byte higher, so
  // that a picture of the greatest size is not cut off by it.
  if (resp.body.empty() || resp.body.size() > kMaxAvatarBytes) return Fail("头像数据无效: ");
  return resp.body;
}

// The first 16 hex digits, 64 bits of the hash. Equal bytes give an equal name, and a changed
// picture gets a new address, so a viewer does not keep showing the old one from its cache.
std::string ContentName(const std::string& bytes) { return crypto::Sha256Hex(bytes).substr(0, 16); }

}  // namespace

// Tells whether nothing is left to download for this address. An empty address therefore counts as
// present, while one outside the cache folder does not.
bool CachedLANAvatarExists(const std::string& static_dir, std::string_view address) {
  const std::string trimmed = str::Trim(address);
  auto path = http::PathUnescape(AddressPath(trimmed));
  constexpr std::string_view kCache = "/static/lan/avatars/";
  if (!path || !str::StartsWith(*path, kCache)) return trimmed.empty();
  std::string rel = http::CleanPath(path->substr(std::string_view("/static").size())).substr(1);
  // Checked again after cleaning, because ".." parts may have led out of the folder that the first
  // test saw.
  if (!str::StartsWith(rel, "lan/avatars/")) return false;
  // The cache holds plain files that this server wrote: a link on the way is not one of them.
  auto folder = confined::Folder::OpenServerFolder(static_dir);
  if (!folder) return false;
  auto status = folder->Stat(rel);
  // An empty file does not count, so its picture is fetched again.
  return status && S_ISREG(status->st_mode) && status->st_size > 0;
}

// Differs from CachedLANAvatarExists only for a blank address, which is false here: the callers
// ask whether there is a real picture to show.
bool HasCachedLANAvatar(const std::string& static_dir, std::string_view address) {
  return !str::Trim(address).empty() && CachedLANAvatarExists(static_dir, address);
}

// The member's own node comes first and the node that sent the snapshot second. When both are the
// same after trimming, it is listed once and so asked once.
std::vector<std::string> AvatarSourceNodeIDs(std::string_view member_node, std::string_view source_node) {
  std::vector<std::string> out;
  for (auto id : {member_node, source_node}) {
    std::string t = str::Trim(id);
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Returns true to the first caller and false to others until EndKey removes the key. A caller that
// got false must not call EndKey, or it would free a key that someone else holds.
bool Manager::BeginKey(std::mutex& mu, std::set<std::string>& keys, const std::string& key) {
  std::lock_guard lock(mu);
  return keys.insert(key).second;
}

void Manager::EndKey(std::mutex& mu, std::set<std::string>& keys, const std::string& key) {
  std::lock_guard lock(mu);
  keys.erase(key);
}

// The request goes to the contact's fixed avatar route. The remote address only identifies the
// picture: it is used in the key, for the file extension and in the final update.
void Manager::CacheRemoteAvatar(int64_t owner, const NearbyNode& node, const std::string& remote) {
  if (remote.empty() || node.endpoint.empty()) return;
  // The remote address is part of the key, so a newly announced picture is not held back by a
  // download of the previous one.
  const std::string key = fmt::format("human:{}:{}:{}", owner, node.node_id, remote);
  if (!BeginKey(avatar_mu_, avatar_caches_, key)) return;
  // Set up only after BeginKey succeeded; it frees the key on each of the early returns below.
  AtExit release([&] { EndKey(avatar_mu_, avatar_caches_, key); });
  httpclient::Request req = PeerRequest("GET", node.endpoint + "/v1/profile/avatar", node.cert_fingerprint);
  req.timeout = std::chrono::seconds(15);
  req.max_body_bytes = kMaxAvatarBytes + 1;
  req.ctx = life_;
  auto resp = DoPeer(req);
  if (!resp || resp->status != 200) return;
  auto picture = PictureOf(*resp);
  if (!picture) return;
  const std::string file =
      SafeProfilePart(node.node_id) + "-" + ContentName(*picture) + AvatarExtension(MediaType(*resp), remote);
  auto local = StoreAvatar(options_.static_dir, owner, file, *picture);
  if (!local) return;
  // The condition on remote_avatar_url drops a late result: if the contact announced another
  // picture during the download, no row matches and the older picture is not recorded.
  auto updated = db::UpdateWhere(*ctx_.db, model::ContactModel(), {{"avatar_url", db::V(*local)}},
                                 "owner_user_id = ? AND node_id = ? AND remote_avatar_url = ?",
                                 {db::V(owner), db::V(node.node_id), db::V(remote)});
  // Runs only when a contact row changed, and carries the new picture on to conversations and
  // sessions.
  if (updated && *updated > 0) SyncNodeProfile(owner, node.node_id, node.display_name, *local);
}

void Manager::CacheRemoteAIMemberAvatars(int64_t owner, const std::string& sender, const Snapshot& s) {
  for (const auto& m : s.members) {
    // Passes over humans, AI members that live on this node, and members without an id or a
    // picture.
    if (m.participant_type != kAI || m.node_id == NodeID() || m.participant_id.empty() || m.avatar_url.empty()) continue;
    auto row = db::Query(*ctx_.db, model::ConversationMemberModel())
                   .Where("owner_user_id = ? AND conversation_id = ? AND participant_id = ?",
                          {db::V(owner), db::V(s.conversation_id), db::V(m.participant_id)})
                   .Take();
    // The member must already be stored, so the snapshot has to be saved before this is called.
    if (!row || !*row) continue;
    // Both parts are needed: the announced address must be unchanged and its local file must still
    // exist. A deleted cache file is thus fetched again.
    if ((*row)->remote_avatar_url == m.avatar_url && HasCachedLANAvatar(options_.static_dir, (*row)->avatar_url)) continue;
    // Owner, sender and member are captured by copy, because the task may run after the snapshot
    // is gone.
    Go([this, owner, sender, m] { CacheRemoteAIMemberAvatar(owner, sender, m); });
  }
}

// Tries again the pictures of one node's AI members whose local copy is missing, working from the
// stored rows instead of a new snapshot.
void Manager::CacheMissingRemoteAIMemberAvatars(int64_t owner, const std::string& node_id) {
  const std::string node = str::Trim(node_id);
  if (owner == 0 || node.empty()) return;
  auto rows = db::Query(*ctx_.db, model::ConversationMemberModel())
                  .Where("owner_user_id = ? AND participant_type = ? AND node_id = ? AND remote_avatar_url <> ?",
                         {db::V(owner), db::V(kAI), db::V(node), db::V("")})
                  .All();
  if (!rows) return;
  for (const auto& row : *rows) {
    if (HasCachedLANAvatar(options_.static_dir, row.avatar_url)) continue;
    // The picture field takes remote_avatar_url, since a wire member carries the peer's address
    // and not the local one.
    MemberWire m{row.participant_id, std::string(kAI), row.node_id, row.role_id, row.name, row.remote_avatar_url,
                 row.runtime, false};
    Go([this, owner, node, m] { CacheRemoteAIMemberAvatar(owner, node, m); });
  }
}

void Manager::CacheRemoteAIMemberAvatar(int64_t owner, const std::string& source, const MemberWire& member) {
  // The conversation is not part of the key: an AI member shared by three conversations needs one
  // download, and SyncAIMemberAvatar then updates all its rows.
  const std::string key = fmt::format("{}:{}:{}", owner, member.participant_id, member.avatar_url);
  if (!BeginKey(avatar_mu_, avatar_caches_, key)) return;
  AtExit release([&] { EndKey(avatar_mu_, avatar_caches_, key); });
  auto candidates = AvatarSourceNodeIDs(member.node_id, source);
  std::string error;
  for (const auto& node : candidates) {
    auto contact = TrustedContact(*this, owner, node);
    if (!contact || contact->endpoint.empty()) {
      // Each failed candidate overwrites the text, so the log line at the end shows the reason of
      // the last one tried.
      error = "头像来源节点不可用: " + node.substr(0, 12);
      continue;
    }
    // The first node that delivers a usable picture ends the search.
    if (FetchAIMemberAvatar(owner, *contact, member, error)) return;
  }
  if (!candidates.empty())
    log::Printf("[LAN] AI avatar cache pending participant={} err={}", member.participant_id, error);
}

// One attempt at one contact. On false, error holds the reason; on true, the picture is in the
// cache folder and has been passed to SyncAIMemberAvatar.
bool Manager::FetchAIMemberAvatar(int64_t owner, const model::Contact& contact, const MemberWire& member,
                                  std::string& error) {
  // The participant id is escaped because it could hold characters such as "&" that would split
  // the query.
  httpclient::Request req =
      PeerRequest("GET", contact.endpoint + "/v1/profile/assets?participant_id=" + httpclient::QueryEscape(member.participant_id),
                  contact.cert_fingerprint);
  req.timeout = std::chrono::seconds(15);
  req.max_body_bytes = kMaxAvatarBytes + 1;
  req.ctx = life_;
  auto resp = DoPeer(req);
  if (!resp) {
    error = resp.error().message;
    return false;
  }
  if (resp->status != 200) {
    error = fmt::format("头像服务返回 {} {}", resp->status, http::StatusText(resp->status));
    return false;
  }
  auto picture = PictureOf(*resp);
  if (!picture) {
    error = picture.error().message;
    return false;
  }
  const std::string file = "ai-" + SafeProfilePart(member.participant_id) + "-" + ContentName(*picture) +
                           AvatarExtension(MediaType(*resp), member.avatar_url);
  auto local = StoreAvatar(options_.static_dir, owner, file, *picture);
  if (!local) {
    error = local.error().message;
    return false;
  }
  SyncAIMemberAvatar(owner, member.participant_id, member.avatar_url, *local);
  return true;
}

void Manager::SyncAIMemberAvatar(int64_t owner, const std::string& participant_id, const std::string& remote,
                                 const std::string& local) {
  // Read before the update, because the update reports only a count and the conversations are
  // needed below.
  auto rows = db::Query(*ctx_.db, model::ConversationMemberModel())
                  .Where("owner_user_id = ? AND participant_id = ? AND participant_type = ?",
                         {db::V(owner), db::V(participant_id), db::V(kAI)})
                  .All();
  if (!rows || rows->empty()) return;
  // Both addresses are written together, so a later snapshot with the same remote address finds a
  // matching pair and skips the download.
  auto updated = db::UpdateWhere(*ctx_.db, model::ConversationMemberModel(),
                                 {{"avatar_url", db::V(local)}, {"remote_avatar_url", db::V(remote)}},
                                 "owner_user_id = ? AND participant_id = ? AND participant_type = ?",
                                 {db::V(owner), db::V(participant_id), db::V(kAI)});
  if (!updated) return;
  std::vector<std::string> seen;
  for (const auto& row : *rows) {
    if (std::find(seen.begin(), seen.end(), row.conversation_id) != seen.end()) continue;
    seen.push_back(row.conversation_id);
    auto c = FindConversation(*ctx_.db, owner, row.conversation_id);
    // From here on a conversation that cannot be refreshed is skipped, and the others still get
    // their turn.
    if (!c || !*c) continue;
    // Read after the update, so the config built below already holds the new picture. The
    // conversation's version stays as it is on this path.
    auto members = ActiveMembers(*ctx_.db, owner, row.conversation_id);
    if (!members) continue;
    auto session = FindSession(*ctx_.db, (*c)->local_session_id, owner);
    if (!session || !*session) continue;
    const std::string config =
        MergeSnapshotConfig((*session)->config_json, NodeID(), LocalSnapshotFromConversation(**c, *members));
    (void)db::UpdateById(*ctx_.db, agent::model::SessionModel(), (*session)->id, {{"config_json", db::V(config)}});
    Emit({.type = "sessions_changed", .session_id = (*session)->session_id});
  }
}

// Writes a node's name and picture to its human member rows and then rebuilds each conversation
// that contains it, all in one transaction.
void Manager::SyncNodeProfile(int64_t owner, const std::string& node_id, std::string_view raw_name,
                              const std::string& avatar_url) {
  const std::string name = str::Trim(raw_name);
  // A blank name stops the sync before anything is written, so it cannot wipe the names already
  // stored.
  if (owner == 0 || node_id.empty() || name.empty()) return;
  const std::string self = NodeID();
  // Filled inside the transaction and announced after it has ended, so a listener that reads the
  // database on an event does not do so halfway through.
  std::vector<std::string> sessions;
  (void)ctx_.db->Transaction([&](db::Tx& tx) -> Result<> {
    auto rows = db::Query(tx, model::ConversationMemberModel())
                    .Where("owner_user_id = ? AND node_id = ? AND participant_type = ?",
                           {db::V(owner), db::V(node_id), db::V(kHuman)})
                    .All();
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Ok();
    auto set = db::UpdateWhere(tx, model::ConversationMemberModel(), {{"name", db::V(name)}, {"avatar_url", db::V(avatar_url)}},
                               "owner_user_id = ? AND node_id = ? AND participant_type = ?",
                               {db::V(owner), db::V(node_id), db::V(kHuman)});
    if (!set) return Fail(set.error());
    std::vector<std::string> seen;
    for (const auto& row : *rows) {
      // A node can have several human rows in one conversation; without this test the version
      // would go up once for each of them.
      if (std::find(seen.begin(), seen.end(), row.conversation_id) != seen.end()) continue;
      seen.push_back(row.conversation_id);
      auto found = FindConversation(tx, owner, row.conversation_id);
      if (!found) return Fail(found.error());
      if (!*found) continue;
      model::Conversation c = **found;
      // The member list has changed, so the version rises even when the header below keeps its
      // name: 4 becomes 5, once per conversation.
      c.version += 1;
      std::vector<std::pair<std::string, db::Value>> header = {{"version", db::V(c.version)}};
      // A private conversation bears the name and picture of the other side. When the changed node
      // is this desktop itself, the header must stay as it is.
      const bool private_header = c.conversation_type == kPrivate && node_id != self;
      if (private_header) {
        c.name = name;
        c.avatar_url = avatar_url;
        header.emplace_back("name", db::V(name));
        header.emplace_back("avatar_url", db::V(avatar_url));
      }
      if (auto raised = db::UpdateById(tx, model::ConversationModel(), c.id, header); !raised) return Fail(raised.error());
      // Reads through the same transaction and so sees the names and pictures written above.
      auto members = ActiveMembers(tx, owner, c.conversation_id);
      if (!members) return Fail(members.error());
      Snapshot snapshot = LocalSnapshotFromConversation(c, *members);
      PersonalizePrivateSnapshot(snapshot, self);
      auto session = FindSession(tx, c.local_session_id, owner);
      if (!session) return Fail(session.error());
      // Without a local session there is no config to rebuild, but the raised version and header
      // are still kept.
      if (!*session) continue;
      std::vector<std::pair<std::string, db::Value>> changes = {
          {"config_json", db::V(MergeSnapshotConfig((*session)->config_json, self, snapshot))}};
      // Only private sessions are renamed. The name is taken from the snapshot after
      // PersonalizePrivateSnapshot has run, not from the raw argument.
      if (c.conversation_type == kPrivate) changes.emplace_back("name", db::V(snapshot.name));
      if (auto saved = db::UpdateById(tx, agent::model::SessionModel(), (*session)->id, changes); !saved)
        return Fail(saved.error());
      sessions.push_back((*session)->session_id);
    }
    return Ok();
  });
  // With no session touched, neither of the two kinds of event goes out.
  if (sessions.empty()) return;
  Emit({.type = "contacts_changed", .node_id = node_id});
  for (const auto& id : sessions) Emit({.type = "sessions_changed", .session_id = id});
}

}  // namespace orv::lan
