#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <set>

#include <fmt/format.h>

#include "config/paths.h"
#include "modules/agent/memory/core/errors.h"
#include "modules/agent/memory/core/memory.h"
#include "modules/agent/memory/core/views.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/static_files.h"

namespace orv::agent::memory {

namespace {

using model::MemoryAttachment;
using model::MemoryAttachmentModel;

const std::set<std::string, std::less<>>& AllowedExtensions() {
  static const std::set<std::string, std::less<>> set = {
      // images
      ".jpg", ".jpeg", ".png", ".gif", ".webp", ".svg", ".bmp",
      // documents and pages
      ".pdf", ".docx", ".html", ".htm", ".md", ".markdown",
      // code and text
      ".js", ".ts", ".jsx", ".tsx", ".vue", ".py", ".json", ".css", ".scss", ".less", ".yaml", ".yml", ".xml", ".txt",
      ".sh", ".bash", ".sql", ".go", ".rs", ".java", ".c", ".cpp", ".h", ".hpp", ".cs", ".rb", ".php", ".swift", ".kt",
      ".lua", ".r", ".toml", ".ini", ".conf", ".env", ".gitignore", ".dockerfile",
      // office
      ".xls", ".xlsx", ".csv", ".ppt", ".pptx",
      // archives
      ".zip", ".rar", ".7z",
      // audio
      ".wav", ".mp3", ".m4a", ".aac", ".ogg", ".opus", ".flac",
      // video
      ".webm", ".mp4", ".mov"};
  return set;
}

// The last element of a path ("/" and "\" both separate).
std::string_view BaseName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string ErrnoError(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, str::ErrnoText(errno));
}

// The memory store below the static folder, absolute and clean.
std::string MemoryStoreDir() { return workspace::AbsClean(paths::Join(paths::StaticDir(), "uploads/memories")); }

// Reads up to n bytes at offset, stopping only at the end of the file.
Result<std::string> ReadAt(int fd, size_t n, off_t offset, const std::string& path) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", path), ErrorCode::kIO);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Copies from src to dst, reading at most max_bytes; the number of bytes copied.
Result<int64_t> Copy(int src, int dst, int64_t max_bytes, const std::string& src_path, const std::string& dst_path) {
  std::array<char, 64 * 1024> buffer;
  int64_t total = 0;
  while (total < max_bytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), max_bytes - total));
    ssize_t r = ::read(src, buffer.data(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", src_path), ErrorCode::kIO);
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::write(dst, buffer.data() + done, static_cast<size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(ErrnoError("write", dst_path), ErrorCode::kIO);
      done += w;
    }
    total += r;
  }
  return total;
}

std::string OversizeText(std::string_view name) { return fmt::format("附件 {} 超过大小限制", name); }

// The path an agent wrote, made absolute for the path rule: a relative path is joined onto the
// workspace and cleaned; a path from the root is left to the rule, which reads it as a
// workspace path unless it names a place outside.
std::string AgentPath(std::string_view path, const std::string& workspace_root) {
  std::string p = workspace::NormalizeClientPath(path);
  if (str::StartsWith(p, "/")) return p;
  return workspace::AbsClean(workspace_root + "/" + p);
}

// The authorised file opened from the folder the check held, with what it is: links that the
// rule followed keep leading where they did, one put on the way since is refused.
Result<std::pair<confined::Fd, struct stat>> OpenSource(const workspace::ResolvedPath& resolved) {
  auto placed = workspace::PlacedAt(resolved);
  if (!placed) return Fail("读取附件失败: " + placed.error().message, ErrorCode::kIO);
  auto st = placed->Stat();
  if (!st) return Fail("读取附件失败: " + st.error().message, ErrorCode::kIO);
  if (!S_ISREG(st->st_mode)) return Refuse(fmt::format("附件必须是文件: {}", BaseName(resolved.abs)));
  auto fd = placed->Open();
  if (!fd) return Fail("读取附件失败: " + fd.error().message, ErrorCode::kIO);
  return std::pair{std::move(*fd), *st};
}

// Copies the authorised file into the entry's folder: the stored name, the bytes copied and
// the first bytes for sniffing. The stored file is gone again on every failure.
struct StoredCopy {
  confined::StagedFile file;  // name(): the stored name it takes once put in place
  int64_t size = 0;
  std::string head;
};

// Staged beside its name, to be put in place whole once its row is written; dropped on every
// failure.
Result<StoredCopy> StoreCopy(const confined::Fd& src, const std::string& source, std::string_view own_name,
                             int64_t user_id, int64_t memory_id, int index) {
  auto folder = MakeAttachmentFolder(user_id, memory_id);
  if (!folder) return Fail(folder.error());
  auto dst = folder->StageFile(StoredFileName(index, own_name), confined::Replace::kNo, 0600);
  if (!dst) return Fail(dst.error());
  auto head = ReadAt(src.get(), 512, 0, source);
  if (!head) return Fail(head.error());
  auto copied = Copy(src.get(), dst->fd(), kWorkspaceSizeLimit + 1, source, folder->path() + "/" + dst->name());
  if (!copied) return Fail(copied.error());
  if (*copied > kWorkspaceSizeLimit) return Refuse(OversizeText(own_name));
  return StoredCopy{std::move(*dst), *copied, std::move(*head)};
}

}  // namespace

std::string AttachmentExtension(std::string_view file_name) {
  std::string_view name = str::TrimView(file_name);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_of("/\\", dot) == std::string_view::npos)
    return str::ToLower(name.substr(dot));
  if (str::EqualFold(BaseName(name), "dockerfile")) return ".dockerfile";
  return "";
}

Result<> ValidateAttachmentFile(std::string_view file_name, int64_t size, int64_t limit) {
  std::string name = str::Trim(BaseName(str::TrimView(file_name)));
  if (name.empty() || name == "." || name.find('\0') != std::string::npos) return Refuse(kBadAttachmentName);
  if (size > limit) return Refuse(OversizeText(name));
  if (!AllowedExtensions().contains(AttachmentExtension(name)))
    return Refuse(fmt::format("暂不支持附件格式：{}", name));
  return Ok();
}

std::string AttachmentDir(int64_t user_id, int64_t memory_id) {
  return fmt::format("{}/{}/{}", MemoryStoreDir(), user_id, memory_id);
}

Result<confined::Folder> MakeAttachmentFolder(int64_t user_id, int64_t memory_id) {
  return confined::MakeServerFolders(MemoryStoreDir(), fmt::format("{}/{}", user_id, memory_id));
}

std::string StoredFileName(int index, std::string_view file_name) {
  return fmt::format("{}-{}{}", Time::Now().UnixNano(), index, AttachmentExtension(file_name));
}

std::string AttachmentURL(int64_t user_id, int64_t memory_id, std::string_view stored_name) {
  return fmt::format("{}{}/{}/{}", kAttachmentURLPrefix, user_id, memory_id, stored_name);
}

std::string AttachmentMimeType(std::string_view file_name, std::string_view first_bytes) {
  std::string type = http::TypeByExtension(AttachmentExtension(file_name));
  if (auto semi = type.find(';'); semi != std::string::npos) type = str::Trim(std::string_view(type).substr(0, semi));
  if (type.empty() && !first_bytes.empty()) type = http::SniffContentType(first_bytes);
  return type.empty() ? "application/octet-stream" : type;
}

Result<> RemoveAttachmentFile(std::string_view url) {
  std::string_view u = str::TrimView(url);
  if (!str::StartsWith(u, kAttachmentURLPrefix)) return Refuse(kBadAttachmentURL);
  // Only files of the memory store itself; dot segments that climb out of it are refused.
  const std::string store = MemoryStoreDir();
  const std::string path = workspace::AbsClean(store + "/" + std::string(u.substr(kAttachmentURLPrefix.size())));
  if (path == store || !files::IsWithin(path, store)) return Refuse(kBadAttachmentURL);
  auto root = confined::Folder::OpenServerFolder(store);
  if (!root) return root.error().Is(ErrorCode::kNotFound) ? Ok() : Fail(root.error());
  const std::string rel = path.substr(store.size() + 1);
  if (auto removed = root->Remove(rel); !removed) return removed;
  // The entry's folder goes with its last file; one that still holds a file stays.
  if (auto slash = rel.rfind('/'); slash != std::string::npos) (void)root->Remove(rel.substr(0, slash), true);
  return Ok();
}

Result<Json> Service::AddAttachment(int64_t user_id, int64_t memory_id, const NewAttachment& in) const {
  if (user_id == 0 || memory_id == 0) return Missing(kMemoryNotFound);
  MemoryAttachment a;
  a.memory_id = memory_id;
  a.file_name = str::Trim(in.file_name);
  a.file_url = str::Trim(in.file_url);
  a.mime_type = str::Trim(in.mime_type);
  a.file_size = in.file_size;
  a.thumbnail_url = str::Trim(in.thumbnail_url);
  // The count and the insert share one transaction, so concurrent additions cannot pass nine.
  auto done = ctx_.db->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
    auto owned = db::Query(tx, model::MemoryEntryModel())
                     .Where("id = ? AND user_id = ?", {db::V(memory_id), db::V(user_id)})
                     .Count();
    if (!owned) return Fail(owned.error());
    if (*owned == 0) return Missing(kMemoryNotFound);
    auto count = db::Query(tx, MemoryAttachmentModel()).Where("memory_id = ?", {db::V(memory_id)}).Count();
    if (!count) return Fail(count.error());
    if (*count >= kMaxAttachments) return Refuse(kTooManyAttachments);
    if (a.file_name.empty() || a.file_url.empty()) return Refuse(kIncompleteAttachment);
    return db::Insert(tx, MemoryAttachmentModel(), a);
  });
  if (!done) return Fail(done.error());
  return AttachmentView(a);
}

Result<Json> Service::AddAttachmentFromPath(int64_t user_id, int64_t memory_id, std::string_view path, int index,
                                            const model::Session& session) const {
  // Checked again with the insert; this spares copying a file for an entry that is not there.
  auto owned = db::Query(*ctx_.db, model::MemoryEntryModel())
                   .Where("id = ? AND user_id = ?", {db::V(memory_id), db::V(user_id)})
                   .Count();
  if (!owned) return Fail(owned.error());
  if (*owned == 0) return Missing(kMemoryNotFound);
  const std::string root = workspace::WorkspaceRootForSession(ctx_, session);
  auto resolved = workspace::ResolveAuthorizedPathWithRoots(ctx_, session.session_id, AgentPath(path, root), {root},
                                                               confined::kExistingRoot);
  if (!resolved) return Fail(resolved.error());
  const std::string& source = resolved->abs;
  const std::string own_name(BaseName(source));
  auto src = OpenSource(*resolved);
  if (!src) return Fail(src.error());
  if (auto ok = ValidateAttachmentFile(own_name, src->second.st_size, kWorkspaceSizeLimit); !ok) return Fail(ok.error());

  auto stored = StoreCopy(src->first, source, own_name, user_id, memory_id, index);
  if (!stored) return Fail(stored.error());
  const std::string mime = AttachmentMimeType(own_name, stored->head);
  const std::string url = AttachmentURL(user_id, memory_id, stored->file.name());
  auto view = AddAttachment(user_id, memory_id,
                            {.file_name = own_name,
                             .file_url = url,
                             .mime_type = mime,
                             .file_size = stored->size,
                             .thumbnail_url = str::StartsWith(mime, "image/") ? url : ""});
  if (!view) return view;
  if (auto placed = stored->file.Commit(); !placed) {
    (void)TakeBackAttachment((*view)["id"].get<int64_t>());
    return Fail(placed.error());
  }
  return view;
}

Result<> Service::TakeBackAttachment(int64_t attachment_id) const {
  auto removed = db::DeleteWhere(*ctx_.db, MemoryAttachmentModel(), "id = ?", {db::V(attachment_id)});
  if (!removed) return Fail(removed.error());
  return Ok();
}

Result<Json> Service::DeleteAttachment(int64_t user_id, int64_t memory_id, int64_t attachment_id) const {
  auto found = db::Query(*ctx_.db, MemoryAttachmentModel())
                   .Where("id = ? AND memory_id = ? AND memory_id IN (SELECT id FROM agent_memory_entries WHERE user_id = ?)",
                          {db::V(attachment_id), db::V(memory_id), db::V(user_id)})
                   .Take();
  if (!found) return Fail(found.error());
  if (!*found) return Missing(kAttachmentNotFound);
  const MemoryAttachment& a = **found;
  if (auto r = db::DeleteWhere(*ctx_.db, MemoryAttachmentModel(), "id = ?", {db::V(a.id)}); !r) return Fail(r.error());
  (void)RemoveAttachmentFile(a.file_url);
  if (!str::TrimView(a.thumbnail_url).empty() && a.thumbnail_url != a.file_url) (void)RemoveAttachmentFile(a.thumbnail_url);
  return AttachmentView(a);
}

Result<int64_t> Service::CountAttachmentsNamed(int64_t user_id, int64_t memory_id, std::string_view file_name) const {
  return db::Query(*ctx_.db, MemoryAttachmentModel())
      .Where("memory_id = ? AND file_name = ? AND memory_id IN (SELECT id FROM agent_memory_entries WHERE user_id = ?)",
             {db::V(memory_id), db::V(file_name), db::V(user_id)})
      .Count();
}

}  // namespace orv::agent::memory
