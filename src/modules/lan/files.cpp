// Files of LAN messages: manifests of what a message carries, the transfer records and how
// their state reaches the message and the front end, the route that serves a file to the
// members, and the download with resume and digest check on the receiving node.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/auth/request.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "modules/lan/contacts.h"
#include "modules/lan/manager.h"
#include "modules/lan/replication.h"
#include "modules/lan/store.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha256_stream.h"
#include "platform/db/mapper.h"
#include "platform/http/static_files.h"
#include "platform/httpclient/httpclient.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// Moves files between LAN nodes, with both ends of a transfer in one place. On the sending node,
// file blocks become manifests, and members fetch a file only if this node's own stored event
// lists it. On the receiving node, QueueEventFiles or ResumePendingTransfers starts
// RunFileTransfer, which downloads into a partial file, checks size and digest, then renames it.
// Both ends find a transfer by owner, message id and the sender's path, and save its state through
// SaveTransferState, which updates the row, the message JSON and the front end together. Receivers
// post their progress back, and ReceiveFileProgress applies it to the sender's row.
constexpr std::string_view kIncoming = "incoming";
constexpr std::string_view kOutgoing = "outgoing";
constexpr size_t kReadPiece = 256 * 1024;
constexpr int64_t kSaveEveryBytes = 2 * 1024 * 1024;
constexpr auto kSaveEvery = std::chrono::milliseconds(300);
// In bytes, not characters. With the 9 bytes of kPartialSuffix added, a name stays well under the
// 255 bytes that common Linux file systems allow.
constexpr size_t kMaxLocalName = 200;
// Also a marker: RunFileTransfer compares its failure text with this constant to decide whether
// the partial file must go, so the size check has to use the constant itself, not a copy of the
// wording.
constexpr std::string_view kSizeMismatch = "文件大小与清单不符";

// Accepts both letter cases, while the digests computed here are compared as plain strings;
// BuildFileManifests therefore lowers the case before it asks.
bool ValidSHA256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Whole percent, rounded down and held within 0 to 100: 50 of 200 bytes gives 25, 199 of 200 gives
// 99. A size of zero or less returns early, which keeps the division defined.
int TransferProgress(int64_t done, int64_t size) {
  if (size <= 0) return 0;
  return static_cast<int>(std::clamp<int64_t>(done * 100 / size, 0, 100));
}

// The part after the last "/" or "\".
std::string_view LastElement(std::string_view s) {
  auto cut = s.find_last_of("/\\");
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

// One file name out of what a peer sent: its last element, no control characters, at most
// kMaxLocalName bytes (whole characters); empty when nothing usable is left.
std::string ReduceName(std::string_view raw) {
  std::string name;
  for (char c : LastElement(raw))
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  if (name.size() > kMaxLocalName) {
    // Steps back from the cut while the first byte to be dropped is a UTF-8 continuation byte.
    // With a three-byte character at bytes 199 to 201, name[200] is a continuation, end moves to
    // 199, the lead byte there stops the loop, and the whole character is dropped.
    size_t end = kMaxLocalName;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name.resize(end);
  }
  // Both names mean folders, so they count as nothing usable and the caller falls back to another
  // source for the name.
  if (name == "." || name == "..") return "";
  return name;
}

}  // namespace

// Letters, digits, "-" and "_" only, so an id that passes can hold neither a separator nor a dot
// and stays a single folder name. ValidReceivedPath relies on this for the message folder.
bool SafeFolderName(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

namespace {

constexpr std::string_view kPartialSuffix = ".lan-part";

// "uploaded/lan/<message folder>/<one file name>", the name never one a partial file takes;
// with message_id given, the folder is that message's.
bool ValidReceivedPath(std::string_view path, std::string_view message_id = {}) {
  constexpr std::string_view kPrefix = "uploaded/lan/";
  if (!str::StartsWith(path, kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  auto slash = rest.find('/');
  // A path without a slash after the prefix names a folder but no file. "uploaded/lan/m1/a.txt"
  // passes; "uploaded/lan/m1" stops here, and "uploaded/lan/m1/sub/a.txt" fails below because its
  // name part still holds a slash.
  if (slash == std::string_view::npos) return false;
  std::string_view folder = rest.substr(0, slash), name = rest.substr(slash + 1);
  return SafeFolderName(folder) && (message_id.empty() || folder == message_id) && !name.empty() && name != "." &&
         name != ".." && name.find_first_of("/\\") == std::string_view::npos && !str::EndsWith(name, kPartialSuffix);
}

std::optional<FileManifest> ReadManifest(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  return FileManifest{json::GetString(j, "path"), json::GetString(j, "name"), json::GetInt(j, "size"),
                      json::GetString(j, "sha256")};
}

// A payload without a "files" array gives an empty list, and entries that are not objects are
// dropped, so callers can loop over the result without checking the payload's shape first.
std::vector<FileManifest> ManifestsOf(const Json& payload) {
  std::vector<FileManifest> out;
  if (!payload.is_object() || !payload.contains("files") || !payload["files"].is_array()) return out;
  for (const auto& f : payload["files"])
    if (auto m = ReadManifest(f)) out.push_back(*m);
  return out;
}

// The first limit bytes of the file open at fd (all of it when limit < 0), read from where it
// stands into the digest; name is for errors.
Result<> DigestFrom(crypto::Sha256Stream& sha, int fd, const std::string& name, int64_t limit = -1) {
  std::vector<char> buf(kReadPiece);
  // No limit becomes the largest int64_t, so one loop serves both cases and ends at the end of the
  // file.
  int64_t left = limit < 0 ? INT64_MAX : limit;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    // A signal can interrupt a read before it delivers anything; that is no error and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + name + ": " + std::strerror(errno));
    // The end of the file before the limit is not an error either. A prefix shorter than expected
    // shows up later, when the size or the digest fails to match.
    if (n == 0) break;
    sha.Update({buf.data(), static_cast<size_t>(n)});
    left -= n;
  }
  return Ok();
}

// The digest and the progress saves of one download, on a thread of their own and in the order
// they were handed over, so that neither holds up the socket. The bytes are handed over in
// pieces of about 1 MiB, with at most 32 MiB waiting.
class DownloadSidecar {
 public:
  using Save = std::function<void(const model::FileTransfer&)>;

  // The thread starts running here, as the last member to be initialised, so the queue, the mutex
  // and the digest already exist when Run first touches them.
  explicit DownloadSidecar(Save save) : save_(std::move(save)), thread_([this] { Run(); }) {}
  // Joins the thread on paths that never called Finish; destroying a std::thread that is still
  // joinable would end the process.
  ~DownloadSidecar() { (void)Finish(); }
  DownloadSidecar(const DownloadSidecar&) = delete;
  DownloadSidecar& operator=(const DownloadSidecar&) = delete;

  // The first length bytes of a file already on disk, hashed before what arrives; name is for
  // errors.
  void AddFilePrefix(confined::Fd file, std::string name, int64_t length) {
    // Must come before the first Add, since the digest takes items in queue order and these bytes
    // stand at the front of the file.
    Push({.prefix = std::move(file), .prefix_name = std::move(name), .prefix_length = length});
  }
  void Add(std::string_view bytes) {
    // Touched only by the thread that calls the public methods, so it needs no lock; small socket
    // pieces gather here and cost one queue entry per hand-over.
    pending_.append(bytes);
    if (pending_.size() >= kHandOver) Flush();
  }
  void SaveState(const model::FileTransfer& r) {
    // Pushes the gathered bytes first, so a saved state is handled after the bytes it counts.
    Flush();
    Push({.state = r});
  }
  // Waits for everything handed over; the hex digest, or the error of the prefix's read.
  Result<std::string> Finish() {
    // Once joined, a further call returns the result already held. RunFileTransfer depends on
    // this: it finishes the sidecar after the request and its finish step asks again.
    if (!thread_.joinable()) return digest_;
    Flush();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
    // The join above makes the digest and the error readable without the lock. Hex is taken only
    // if no prefix read failed, so such an error is kept as the result.
    if (digest_) digest_ = sha_.Hex();
    return digest_;
  }

 private:
  static constexpr size_t kHandOver = 1 << 20;
  static constexpr size_t kMaxWaiting = 32 << 20;

  struct Item {
    std::string bytes;
    std::optional<model::FileTransfer> state;
    confined::Fd prefix;
    std::string prefix_name;
    int64_t prefix_length = 0;
  };

  // Hands over an incomplete piece as well, which is how the tail below kHandOver gets hashed.
  void Flush() {
    if (pending_.empty()) return;
    Push({.bytes = std::move(pending_)});
    // A moved-from string has an unspecified value; clearing it makes sure the next piece starts
    // empty.
    pending_.clear();
  }
  void Push(Item item) {
    std::unique_lock lock(mu_);
    // Holds the caller back while the digest lags behind the network. The test comes before the
    // size is added, so a piece bigger than the room left still enters and cannot wait forever;
    // states and prefixes count as zero bytes.
    room_.wait(lock, [&] { return waiting_ < kMaxWaiting; });
    waiting_ += item.bytes.size();
    items_.push_back(std::move(item));
    ready_.notify_one();
  }
  void Run() {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        // Empty after the wait means closed. Closing alone does not end the loop: whatever is
        // still queued is worked off first, which Finish needs for a complete digest and for the
        // last saves.
        if (items_.empty()) return;
        item = std::move(items_.front());
        items_.pop_front();
        waiting_ -= item.bytes.size();
      }
      // Signalled outside the lock and before the work, so the next piece can be queued while this
      // one is hashed or saved.
      room_.notify_one();
      // The kind of an item follows from what is set: a state is saved, an open prefix is read
      // from disk, and anything else is bytes for the digest.
      if (item.state) save_(*item.state);
      else if (item.prefix.valid()) {
        if (auto added = DigestFrom(sha_, item.prefix.get(), item.prefix_name, item.prefix_length); !added)
          digest_ = Fail(added.error());
      } else {
        sha_.Update(item.bytes);
      }
    }
  }

  Save save_;
  crypto::Sha256Stream sha_;
  Result<std::string> digest_ = std::string();
  std::string pending_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Item> items_;
  size_t waiting_ = 0;
  bool closed_ = false;
  // Keep this member last. Members are initialised in declaration order, and the thread uses those
  // above from its first moment.
  std::thread thread_;
};

// The digest of the file open at fd, read from where it stands; name is for errors.
Result<std::string> HashOpenFile(const confined::Fd& file, const std::string& name) {
  crypto::Sha256Stream sha;
  if (auto read = DigestFrom(sha, file.get(), name); !read) return Fail(read.error());
  return sha.Hex();
}

// The digest of the file rel beneath folder, read through the folder.
Result<std::string> HashFileIn(const confined::Folder& folder, const std::string& rel) {
  auto file = folder.OpenForReading(rel);
  if (!file) return Fail(file.error());
  return HashOpenFile(*file, folder.path() + "/" + rel);
}

// The digest and size of the file already at the place the path rule found, read through the kit.
Result<std::pair<std::string, int64_t>> HashInPlace(const agent::workspace::ResolvedPath& resolved) {
  auto placed = agent::workspace::PlacedAt(resolved);
  if (!placed) return Fail(placed.error());
  auto file = placed->Open();
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return Fail(std::strerror(errno));
  auto digest = HashOpenFile(*file, placed->Path());
  if (!digest) return Fail(digest.error());
  return std::make_pair(*digest, static_cast<int64_t>(st.st_size));
}

}  // namespace

// Tries the manifest's name, then its path, then "file". A name of "..\..\report.pdf" reduces to
// "report.pdf"; a name of "docs/" reduces to nothing, so the path is used. The result is a
// proposal: RunFileTransfer still checks it with ValidReceivedPath, message id included.
std::string ReceivedFilePath(std::string_view message_id, const FileManifest& m) {
  std::string name = ReduceName(m.name);
  if (name.empty()) name = ReduceName(m.path);
  if (name.empty()) name = "file";
  // No received file takes a name that a partial file of another could have.
  if (str::EndsWith(name, kPartialSuffix)) name += "_";
  std::string out = "uploaded/lan/" + std::string(message_id) + "/" + name;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Result<std::vector<FileManifest>> Manager::BuildFileManifests(const std::string& session_id, std::string_view content) {
  auto blocks = json::Parse(content);
  bool objects = blocks && blocks->is_array();
  // One element that is not an object rejects the whole message, so the loop below may use
  // contains and operator[] on each block.
  if (objects)
    for (const auto& b : *blocks) objects = objects && b.is_object();
  if (!objects)
    return Fail("解析文件消息失败: " + (blocks ? std::string("json: cannot unmarshal into blocks") : blocks.error().message));
  std::vector<FileManifest> out;
  std::set<std::string> taken;
  for (const auto& b : *blocks) {
    if (!b.contains("type") || !b["type"].is_string() || b["type"].get<std::string>() != "file") continue;
    const std::string path = str::Trim(json::GetString(b, "path"));
    if (path.empty()) return Fail("准备文件传输失败: 文件路径为空");
    // A file named twice in one message yields one manifest, matching the single transfer row kept
    // per message and path.
    if (!taken.insert(path).second) continue;
    const std::string quoted = json::Dump(Json(path));
    auto resolved = agent::workspace::ResolveAuthorizedPathWithRoots(ctx_, session_id, path, {}, confined::kExistingRoot);
    if (!resolved) return Fail(fmt::format("准备文件传输失败 {}: {}", quoted, resolved.error().message));
    if (resolved->display.empty()) return Fail(fmt::format("准备文件传输失败 {}: 文件路径无效", quoted));
    auto failed = [&](const Error& e) { return Fail(fmt::format("准备文件传输失败 {}: {}", quoted, e.message)); };
    auto placed = agent::workspace::PlacedAt(*resolved);
    if (!placed) return failed(placed.error());
    auto status = placed->Stat();
    if (!status) return failed(status.error());
    // Folders, devices and the like are refused before anything is opened or hashed.
    if (!S_ISREG(status->st_mode)) return Fail(fmt::format("准备文件传输失败 {}: 不是普通文件", quoted));
    auto file = placed->Open();
    if (!file) return failed(file.error());
    struct stat opened {};
    if (::fstat(file->get(), &opened) != 0) return failed(Error{0, std::strerror(errno)});
    // Size and, where computed, digest come from the same open descriptor, so a file swapped at
    // this path between the two steps cannot mix the values of two files.
    const int64_t size = static_cast<int64_t>(opened.st_size);
    std::string sha = str::ToLower(str::Trim(json::GetString(b, "sha256")));
    // A block that brings a well-formed digest spares reading the file; a missing or malformed one
    // costs a read from start to end.
    if (!ValidSHA256(sha)) {
      auto hashed = HashOpenFile(*file, resolved->abs);
      if (!hashed) return failed(hashed.error());
      sha = *hashed;
    }
    std::string name = json::GetString(b, "name");
    if (name.empty()) name = std::string(LastElement(resolved->display));
    // The manifest carries the resolved display path, not the text of the block. That string then
    // identifies the file: receivers ask for it, and ServeConversationFile compares it exactly.
    out.push_back({resolved->display, name, size, sha});
  }
  return out;
}

void Manager::PrepareOutgoingTransfers(const std::vector<FileManifest>& files, const model::Conversation& c,
                                       const agent::model::Message& m) {
  // Sender-side progress rows exist up front only for private conversations; for others
  // ReceiveFileProgress creates the row when the first report arrives.
  if (c.conversation_type != kPrivate || files.empty()) return;
  for (const auto& f : files) {
    auto found = db::Query(*ctx_.db, model::FileTransferModel())
                     .Where("owner_user_id = ? AND message_id = ? AND path = ?",
                            {db::V(c.owner_user_id), db::V(m.message_id), db::V(f.path)})
                     .Take();
    // A failed query is skipped, as it cannot tell a missing row from an existing one and an
    // insert might duplicate it. A query that worked but found nothing goes on to the insert.
    if (!found) continue;
    model::FileTransfer r;
    if (*found) {
      // An existing row gets the file's current details but keeps its status and byte count, so
      // preparing a message again does not undo progress already reported.
      r = **found;
      r.local_path = f.path;
      r.name = f.name;
      r.size = f.size;
      r.sha256 = f.sha256;
      (void)db::Update(*ctx_.db, model::FileTransferModel(), r);
    } else {
      r = {0, c.owner_user_id, c.conversation_id, c.local_session_id, m.message_id, f.path, f.path, f.name, f.size,
           f.sha256, NodeID(), std::string(kOutgoing), 0, "pending", "", Time(), Time()};
      (void)db::Insert(*ctx_.db, model::FileTransferModel(), r);
    }
    SaveTransferState(r, false);
  }
}

void Manager::SaveTransferState(const model::FileTransfer& r, bool report) {
  // Writes just the four columns that change during a transfer, leaving the rest of the row as it
  // is. A record without a row id skips this, yet still reaches the message and the front end.
  if (r.id != 0)
    (void)db::UpdateById(*ctx_.db, model::FileTransferModel(), r.id,
                         {{"local_path", db::V(r.local_path)},
                          {"transferred_bytes", db::V(r.transferred_bytes)},
                          {"status", db::V(r.status)},
                          {"error_message", db::V(r.error_message)}});
  PatchMessageTransfer(r);
  Emit({.type = "file_transfer",
        .conversation_id = r.conversation_id,
        .session_id = r.local_session_id,
        .message_id = r.message_id,
        .file_path = r.path,
        .local_file_path = r.local_path,
        .file_name = r.name,
        .transfer_direction = r.direction,
        .transfer_status = r.status,
        .transferred_bytes = r.transferred_bytes,
        .total_bytes = r.size,
        .progress = TransferProgress(r.transferred_bytes, r.size),
        .error = r.error_message});
  // Only a receiver has someone to tell; for an outgoing file this node is the sender itself. The
  // record is captured by value because the caller goes on changing its own.
  if (report && r.direction == kIncoming) Go([this, r] { ReportTransferProgress(r); });
}

void Manager::PatchMessageTransfer(const model::FileTransfer& r) {
  // Guards the read, change and write of the message JSON. Two files of one message progress on
  // different threads, and without the lock the later write would drop the other file's fields.
  std::lock_guard lock(file_state_mu_);
  auto message = db::Query(*ctx_.db, agent::model::MessageModel())
                     .Where("message_id = ? AND session_id = ?", {db::V(r.message_id), db::V(r.local_session_id)})
                     .Take();
  if (!message || !*message) return;
  auto blocks = json::Parse((*message)->content_json);
  if (!blocks || !blocks->is_array()) return;
  bool matched = false;
  for (auto& b : *blocks) {
    // Leaves the stored content untouched: changes made to earlier blocks exist only in memory
    // until the update at the end.
    if (!b.is_object()) return;
    if (json::GetString(b, "type") != "file") continue;
    // Both keys are needed, because the first patch of an incoming file changes them. A block with
    // path "a/b.txt" becomes source_path "a/b.txt" and path "uploaded/lan/m1/b.txt"; later saves,
    // still carrying "a/b.txt", find it through source_path.
    const bool ours = (json::HasString(b, "path") && b["path"].get<std::string>() == r.path) ||
                      (json::HasString(b, "source_path") && b["source_path"].get<std::string>() == r.path);
    if (!ours) continue;
    matched = true;
    // An outgoing file keeps its path, which is already a local one; only a received file points
    // the front end to its local copy.
    if (r.direction == kIncoming && !r.local_path.empty()) {
      b["source_path"] = r.path;
      b["path"] = r.local_path;
    }
    b["transfer_direction"] = r.direction;
    b["transfer_status"] = r.status;
    b["transferred_bytes"] = r.transferred_bytes;
    b["total_bytes"] = r.size;
    b["transfer_progress"] = TransferProgress(r.transferred_bytes, r.size);
    b["transfer_error"] = r.error_message;
  }
  if (!matched) return;
  // The content column alone: no hooks, and the message keeps its update time.
  (void)ctx_.db->Exec("UPDATE agent_messages SET content_json = ? WHERE id = ?",
                      {db::V(json::Dump(json::SortedKeys(*blocks))), db::V((*message)->id)});
}

void Manager::ReceiveFileProgress(http::ResponseWriter& w, http::Request& r) {
  const int64_t owner = Owner();
  const std::string peer = r.Header("X-LAN-Peer-Node-ID");
  auto body = auth::ParseBody(r);
  if (!body || !body->is_object() || json::GetString(*body, "message_id").empty() || json::GetString(*body, "path").empty())
    return WritePlain(w, 400, "invalid progress");
  const Json& p = *body;
  const std::string conversation_id = json::GetString(p, "conversation_id");
  const std::string message_id = json::GetString(p, "message_id");
  const std::string path = json::GetString(p, "path");
  auto c = FindConversation(*ctx_.db, owner, conversation_id);
  if (owner == 0 || !c || !*c) return http::NotFound(w);
  if (!IsPersonMember(*ctx_.db, owner, conversation_id, peer)) return WritePlain(w, 403, "not a conversation member");
  // Only a file of this node's own message, as its manifests list it.
  auto own = db::Query(*ctx_.db, model::EventModel())
                 .Where("owner_user_id = ? AND conversation_id = ? AND event_id = ? AND sender_node_id = ?",
                        {db::V(owner), db::V(conversation_id), db::V(message_id), db::V(NodeID())})
                 .Take();
  std::optional<FileManifest> manifest;
  if (own && *own)
    if (auto payload = json::Parse((*own)->payload_json))
      for (const auto& f : ManifestsOf(*payload))
        if (f.path == path) manifest = f;
  if (!manifest) return WritePlain(w, 403, "file is not attached to this message");
  // Held from the lookup to the save, so two reports arriving together can neither both insert a
  // row nor overwrite a higher byte count with a lower one.
  std::unique_lock applying(received_progress_mu_);
  auto found = db::Query(*ctx_.db, model::FileTransferModel())
                   .Where("owner_user_id = ? AND message_id = ? AND path = ?", {db::V(owner), db::V(message_id), db::V(path)})
                   .Take();
  model::FileTransfer rec;
  if (found && *found) {
    rec = **found;
    // A report speaks only of what this node sends.
    if (rec.direction != kOutgoing) {
      applying.unlock();
      return WritePlain(w, 403, "file is not attached to this message");
    }
  } else {
    rec = {0, owner, conversation_id, (*c)->local_session_id, message_id, path, path, manifest->name, manifest->size, "",
           NodeID(), std::string(kOutgoing), 0, json::GetString(p, "status"), "", Time(), Time()};
    (void)db::Insert(*ctx_.db, model::FileTransferModel(), rec);
  }
  // Completed is final: a progress report that arrives late is still answered with success but
  // changes nothing.
  if (rec.status != "completed") {
    const std::string status = json::GetString(p, "status");
    // The count never falls and never passes the manifest's size. With a size of 100 and 60 on
    // record, a report of 40 leaves 60 and a report of 500 gives 100.
    rec.transferred_bytes = std::max(rec.transferred_bytes, std::min(json::GetInt(p, "transferred_bytes"), manifest->size));
    rec.status = status;
    rec.error_message = json::GetString(p, "error");
    if (status == "completed") rec.transferred_bytes = manifest->size;
    rec.size = manifest->size;
    SaveTransferState(rec, false);
  }
  // Released before the answer is written, so a slow peer does not hold up the reports of others.
  applying.unlock();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{\"success\":true}");
}

// Checks run from the conversation to the file: the conversation must exist, the peer be a member,
// the event be one this node sent, and the path match one of its manifests exactly. Only then is
// the path resolved, in the conversation's local session.
void Manager::ServeConversationFile(http::ResponseWriter& w, http::Request& r) {
  const int64_t owner = Owner();
  const std::string peer = r.Header("X-LAN-Peer-Node-ID");
  const std::string path = str::Trim(r.Query("path"));
  const std::string conversation_id = r.Param("conversation_id");
  const std::string message_id = r.Param("message_id");
  if (owner == 0) return http::NotFound(w);
  auto c = FindConversation(*ctx_.db, owner, conversation_id);
  if (!c || !*c) return http::NotFound(w);
  if (!IsPersonMember(*ctx_.db, owner, conversation_id, peer)) return WritePlain(w, 403, "not a conversation member");
  auto event = db::Query(*ctx_.db, model::EventModel())
                   .Where("owner_user_id = ? AND conversation_id = ? AND event_id = ? AND sender_node_id = ?",
                          {db::V(owner), db::V(conversation_id), db::V(message_id), db::V(NodeID())})
                   .Take();
  if (!event || !*event) return http::NotFound(w);
  auto payload = json::Parse((*event)->payload_json);
  if (!payload || !payload->is_object()) return http::NotFound(w);
  bool attached = false;
  for (const auto& f : ManifestsOf(*payload)) attached = attached || f.path == path;
  if (!attached) return WritePlain(w, 403, "file is not attached to this message");
  auto resolved = agent::workspace::ResolveAuthorizedPathWithRoots(ctx_, (*c)->local_session_id, path, {}, confined::kExistingRoot);
  // Tells browsers to keep to the declared content type instead of guessing one from the bytes.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (!resolved) return http::NotFound(w);
  auto placed = agent::workspace::PlacedAt(*resolved);
  if (!placed) return http::NotFound(w);
  // Served from the descriptor: what is read is the file the kit opened.
  auto file = placed->Open();
  if (!file) return http::NotFound(w);
  http::ServeOpenFile(w, r, resolved->abs, file->get());
}

void Manager::QueueEventFiles(const std::string& source, const Json& e, const model::Conversation& c) {
  // Without a payload this is a null value, for which ManifestsOf returns nothing and the loop
  // does not run.
  const Json payload = e.contains("payload") ? e["payload"] : Json();
  const auto files = ManifestsOf(payload);
  const std::string message_id = json::GetString(e, "event_id");
  // Local paths given out in this call. Together with the database lookup below it keeps files of
  // one event from sharing a target.
  std::set<std::string> used;
  for (const auto& f : files) {
    if (f.size < 0) continue;
    auto found = db::Query(*ctx_.db, model::FileTransferModel())
                     .Where("owner_user_id = ? AND message_id = ? AND path = ?",
                            {db::V(c.owner_user_id), db::V(message_id), db::V(f.path)})
                     .Take();
    if (!found) continue;
    model::FileTransfer r;
    if (*found) {
      r = **found;
      // Only a file this node receives into the message's own folder is fetched again.
      if (r.direction != kIncoming || r.conversation_id != c.conversation_id ||
          (!r.local_path.empty() && !ValidReceivedPath(r.local_path, message_id)))
        continue;
      // A path chosen earlier is kept, so a repeated event resumes the same partial file and does
      // not start a second copy under a new name.
      if (r.local_path.empty()) r.local_path = ReceivedFilePath(message_id, f);
      r.source_node_id = source;
      r.size = f.size;
      r.sha256 = f.sha256;
      r.name = f.name;
      (void)db::Update(*ctx_.db, model::FileTransferModel(), r);
    } else {
      // Two files of one message with one name keep apart.
      std::string local = ReceivedFilePath(message_id, f);
      // Each attempt numbers the original name again, not the previous attempt, so the numbers do
      // not pile up in the name.
      const std::string base = local;
      for (int n = 1; used.contains(local) || db::Query(*ctx_.db, model::FileTransferModel())
                                                   .Where("owner_user_id = ? AND message_id = ? AND local_path = ?",
                                                          {db::V(c.owner_user_id), db::V(message_id), db::V(local)})
                                                   .Exists()
                                                   .value_or(false);
           ++n) {
        auto slash = base.rfind('/');
        local = base.substr(0, slash + 1) + confined::Numbered(base.substr(slash + 1), n);
      }
      r = {0, c.owner_user_id, c.conversation_id, c.local_session_id, message_id, f.path, local, f.name, f.size,
           f.sha256, source, std::string(kIncoming), 0, "pending", "", Time(), Time()};
      // Without a row there is nothing to resume or to show progress on, so no download starts.
      if (!db::Insert(*ctx_.db, model::FileTransferModel(), r)) continue;
    }
    used.insert(r.local_path);
    log::Printf("[LAN] file transfer queued conversation={} message_id={} name={} size={} source={}", c.conversation_id,
                message_id, json::Dump(Json(f.name)), f.size, source.substr(0, 12));
    // Runs for rows already completed too; RunFileTransfer finds the file in place and ends
    // without a request. The record is copied, as the loop variable is gone by then.
    Go([this, r] { RunFileTransfer(r); });
  }
}

// Leaves the partial file alone; callers remove it first when its content is of no use. The row
// becomes "failed", which ResumePendingTransfers still picks up, and the sender is told.
void Manager::FailTransfer(model::FileTransfer& r, const std::string& error) {
  r.status = "failed";
  r.error_message = error;
  SaveTransferState(r, true);
  log::Printf("[LAN] file transfer failed conversation={} message_id={} name={} err={}", r.conversation_id, r.message_id,
              json::Dump(Json(r.name)), error);
}

void Manager::RunFileTransfer(model::FileTransfer r) {
  const std::string key = fmt::format("{}:{}:{}", r.owner_user_id, r.message_id, r.path);
  // One run at a time for each owner, message and path. Two runs would write the same partial
  // file; the second simply leaves, and the first releases the key on whichever return it takes.
  if (!BeginKey(transfer_mu_, transfers_, key)) return;
  AtExit release([&] { EndKey(transfer_mu_, transfers_, key); });
  // Only a file this node receives is ever written, and only into its message's own folder.
  if (r.direction != kIncoming) return;
  // A fallback for rows without a local path. The sender's path gets no exemption: it has to pass
  // the same check on the next line.
  if (r.local_path.empty()) r.local_path = r.path;
  if (!ValidReceivedPath(r.local_path, r.message_id)) return FailTransfer(r, "接收文件路径无效");
  auto resolved = agent::workspace::ResolveAuthorizedPathWithRoots(ctx_, r.local_session_id, r.local_path, {}, confined::kCreateRoot);
  if (!resolved) return FailTransfer(r, resolved.error().message);
  auto complete = [&] {
    r.transferred_bytes = r.size;
    r.status = "completed";
    r.error_message.clear();
    SaveTransferState(r, true);
  };
  // Comes before the size limit and the check for the sender, so a file already received completes
  // even while the sender is away, for example when a run stopped between the rename and the save.
  if (auto in_place = HashInPlace(*resolved); in_place && *in_place == std::make_pair(r.sha256, r.size)) return complete();
  if (r.size > max_file_bytes_) return FailTransfer(r, "文件超过接收上限");
  auto contact = TrustedContact(*this, r.owner_user_id, r.source_node_id);
  if (!contact || !Nearby(r.source_node_id)) return FailTransfer(r, "文件发送方当前离线");
  // The folder is held open: the partial file and its rename into place stay beneath the
  // folder the path rule chose, whatever link appears on the way meanwhile.
  auto parent = agent::workspace::ParentFolderAt(*resolved);
  if (!parent) return FailTransfer(r, parent.error().message);
  const auto& [folder, name] = *parent;
  // No received file ends so (ReceivedFilePath): a partial file never meets a final one.
  const std::string partial_name = name + std::string(kPartialSuffix);
  auto partial = folder.Stat(partial_name);
  // What an earlier run left is the point to resume from; a missing entry, or one that is no
  // regular file, counts as zero bytes.
  int64_t offset = partial && S_ISREG(partial->st_mode) ? partial->st_size : 0;
  // More bytes than the manifest allows cannot be the start of this file, so the download begins
  // anew.
  if (offset > r.size) {
    (void)folder.Remove(partial_name);
    offset = 0;
  }
  // The digest of the partial file: streamed while it arrived, else read from the file.
  std::optional<DownloadSidecar> sidecar;
  // Ends a download once its bytes are on disk. A wrong size or digest removes the partial file,
  // as resuming from it would repeat the failure; a failed rename keeps it, and the next run can
  // finish without a request.
  auto finish = [&]() {
    auto digest = sidecar ? sidecar->Finish() : HashFileIn(folder, partial_name);
    // The manifest's size as well as its digest: a short file with a digest of its own is no match.
    if (auto held = folder.Stat(partial_name); !held || held->st_size != r.size) {
      (void)folder.Remove(partial_name);
      return FailTransfer(r, std::string(kSizeMismatch));
    }
    if (!digest || *digest != r.sha256) {
      (void)folder.Remove(partial_name);
      return FailTransfer(r, "文件完整性校验失败: " + r.name);
    }
    // The final name appears only after both checks passed, so readers never see a half-written
    // file under it.
    if (auto moved = folder.Rename(partial_name, name, confined::Replace::kYes); !moved) return FailTransfer(r, moved.error().message);
    complete();
    log::Printf("[LAN] file transfer completed conversation={} message_id={} name={} size={}", r.conversation_id,
                r.message_id, json::Dump(Json(r.name)), r.size);
  };
  // A partial file that already holds everything needs no request (a range would start past its end).
  if (offset == r.size && offset > 0) return finish();

  httpclient::Request req = PeerRequest(
      "GET",
      fmt::format("{}/v1/files/{}/{}?path={}", contact->endpoint, httpclient::PathSegmentEscape(r.conversation_id),
                  httpclient::PathSegmentEscape(r.message_id), httpclient::QueryEscape(r.path)),
      contact->cert_fingerprint);
  req.timeout = std::chrono::milliseconds(0);
  req.idle_timeout = download_idle_;
  req.max_body_bytes = 0;
  req.ctx = life_;
  // Asks for everything from the first missing byte: with 1048576 bytes held, numbered 0 to
  // 1048575, the header is "bytes=1048576-".
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  std::optional<confined::File> file;
  std::string failure;
  auto last_save = std::chrono::steady_clock::now();
  int64_t since_save = 0;
  int head_status = 0;
  req.on_headers = [&](const httpclient::Response& head) {
    head_status = head.status;
    // For other answers no file is opened, so an error page cannot damage the partial file; the
    // status is reported after the request.
    if (head.status != 200 && head.status != 206) return;
    // A 200 brings the whole file even if a range was asked for, so what was held is replaced from
    // the first byte. Only a 206 continues at the offset.
    if (head.status == 200) offset = 0;
    auto opened = folder.OpenFile(partial_name, offset == 0 ? confined::Open::kReplace : confined::Open::kKeep, 0644);
    if (!opened) {
      failure = opened.error().message;
      return;
    }
    file = std::move(*opened);
    if (offset > 0 && ::lseek(file->fd(), offset, SEEK_SET) < 0) failure = std::strerror(errno);
    // Progress saves run on the sidecar's thread, which keeps database writes away from the code
    // that drains the socket.
    sidecar.emplace([this](const model::FileTransfer& state) { SaveTransferState(state, true); });
    if (offset > 0) {
      // A second descriptor, as hashing the prefix moves the read position while new bytes are
      // written through the first. The length passed along stops the hashing at the old end, so
      // bytes appended meanwhile are not counted twice.
      auto prefix = folder.OpenForReading(partial_name);
      if (!prefix) {
        failure = prefix.error().message;
        return;
      }
      sidecar->AddFilePrefix(std::move(*prefix), folder.path() + "/" + partial_name, offset);
    }
    r.status = "transferring";
    r.error_message.clear();
    r.transferred_bytes = offset;
    // Saved directly, before any state is queued in the sidecar, so it cannot land after a later
    // one.
    SaveTransferState(r, true);
    last_save = std::chrono::steady_clock::now();
  };
  req.on_body = [&](std::string_view piece) {
    if (head_status != 200 && head_status != 206) return true;  // an error page: only its status counts
    if (!file || !failure.empty()) return false;
    // Checked before writing, so the partial file never grows past the manifest's size: at 90 of
    // 100 bytes a piece of 20 is refused whole.
    if (r.transferred_bytes + static_cast<int64_t>(piece.size()) > r.size) {
      failure = kSizeMismatch;
      return false;
    }
    if (auto written = file->Write(piece); !written) {
      failure = written.error().message;
      return false;
    }
    // Follows the write, so the digest and the byte count cover only what the file accepted.
    sidecar->Add(piece);
    r.transferred_bytes += static_cast<int64_t>(piece.size());
    since_save += static_cast<int64_t>(piece.size());
    // Whichever comes first: a fast link saves after 2 MiB, a slow one after 300 ms, so the
    // display moves on either without a save for each piece.
    if (since_save >= kSaveEveryBytes || std::chrono::steady_clock::now() - last_save >= kSaveEvery) {
      sidecar->SaveState(r);
      since_save = 0;
      last_save = std::chrono::steady_clock::now();
    }
    return true;
  };
  auto resp = DoPeer(req);
  const Result<> closed = file ? file->Close() : Ok();
  // Every progress save is in before the outcome is.
  const Result<std::string> streamed_digest = sidecar ? sidecar->Finish() : Result<std::string>(std::string());
  if (!streamed_digest && failure.empty()) failure = streamed_digest.error().message;
  // The one failure here that drops the partial file, since the sender's data does not fit the
  // manifest. After the others it stays, and the next run resumes from it.
  if (failure == kSizeMismatch) {
    (void)folder.Remove(partial_name);
    return FailTransfer(r, failure);
  }
  // Reasons noted in the callbacks go ahead of the request's own error, which may be no more than
  // the result of the body being refused.
  if (!failure.empty()) return FailTransfer(r, failure);
  if (!resp) return FailTransfer(r, resp.error().message);
  if (resp->status != 200 && resp->status != 206) return FailTransfer(r, fmt::format("文件下载返回 HTTP {}", resp->status));
  // Some write errors surface only on closing, so the file is not judged before that has
  // succeeded.
  if (!closed) return FailTransfer(r, closed.error().message);
  if (!file) {
    // An empty body never reached on_headers' open.
    (void)folder.OpenFile(partial_name, offset == 0 ? confined::Open::kReplace : confined::Open::kKeep, 0644);
    // Without a sidecar, finish reads the digest from the file itself.
    sidecar.reset();
  }
  finish();
}

void Manager::ReportTransferProgress(const model::FileTransfer& r) {
  auto contact = TrustedContact(*this, r.owner_user_id, r.source_node_id);
  if (!contact || contact->endpoint.empty()) return;
  // Sends the sender's own path, which is what its manifests list, and the total so far instead of
  // an increment, so a lost report is made good by the next one.
  Json body = {{"conversation_id", r.conversation_id}, {"message_id", r.message_id}, {"path", r.path},
               {"name", r.name}, {"transferred_bytes", r.transferred_bytes}, {"total_bytes", r.size},
               {"status", r.status}};
  if (!r.error_message.empty()) body["error"] = r.error_message;
  (void)PostJSON(contact->endpoint + "/v1/files/progress", contact->cert_fingerprint, body, nullptr);
}

// Takes up to 20 unfinished downloads, longest untouched first, and starts those whose sender is
// nearby. Failed ones are included; one that is still running is not doubled, because
// RunFileTransfer turns the second run away.
void Manager::ResumePendingTransfers() {
  const int64_t owner = Owner();
  if (owner == 0) return;
  auto rows = db::Query(*ctx_.db, model::FileTransferModel())
                  .Where("owner_user_id = ? AND direction = ? AND status <> ?",
                         {db::V(owner), db::V(kIncoming), db::V("completed")})
                  .Order("updated_at asc, id asc")
                  .Limit(20)
                  .All();
  if (!rows) return;
  for (const auto& r : *rows)
    if (Nearby(r.source_node_id)) Go([this, r] { RunFileTransfer(r); });
}

}  // namespace orv::lan
