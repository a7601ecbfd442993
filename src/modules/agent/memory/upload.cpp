// The upload of memory attachments: every file is checked before any is stored, the memory's
// owner before any file is written, each file is put in place only once its row is written,
// and a failure takes back what the request stored.
#include <unistd.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/response/response.h"
#include "modules/agent/memory/core/memory.h"
#include "modules/agent/memory/routes.h"
#include "modules/agent/model/memory.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/quote.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/multipart.h"
#include "platform/http/static_files.h"

namespace orv::agent::memory {

namespace {

// The whole form: nine files of the limit and 10 MiB for the rest.
constexpr size_t kMaxUploadBody = 9 * static_cast<size_t>(kUploadSizeLimit) + 10 * 1024 * 1024;
// What of the form stays in memory; larger files wait in temporary files.
constexpr size_t kUploadMemory = 32 * 1024 * 1024;
constexpr size_t kSniffBytes = 512;

constexpr std::string_view kFormFailed = "附件上传失败或文件总大小超过限制";

Error Refusal(std::string_view text) { return response::BadRequest(std::string(text)); }

// The file parts of "files", or of "file" when "files" has none.
std::vector<const http::UploadedFile*> FileParts(const http::MultipartForm& form) {
  std::vector<const http::UploadedFile*> parts;
  for (const char* field : {"files", "file"}) {
    if (auto it = form.files.find(field); it != form.files.end())
      for (const auto& f : it->second) parts.push_back(&f);
    if (!parts.empty()) break;
  }
  return parts;
}

// The type a stored attachment is answered with: the table's type for its extension, else the
// type the client declared unless it is the generic one, else what the first bytes show.
std::string AttachmentMIME(const http::UploadedFile& part, std::string_view extension, std::string_view head) {
  std::string declared = part.content_type.substr(0, part.content_type.find(';'));
  declared = str::Trim(declared);
  std::string known = http::TypeByExtension(extension);
  if (!known.empty()) return str::Trim(std::string_view(known).substr(0, known.find(';')));
  if (!declared.empty() && declared != "application/octet-stream") return declared;
  if (!head.empty()) return http::SniffContentType(head);
  return "application/octet-stream";
}

Result<> WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("write {}: {}", path, str::ErrnoText(errno)), ErrorCode::kIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The part's bytes to fd, reading at most max_bytes; the count written and the first bytes.
struct Copied {
  int64_t size = 0;
  std::string head;
};

Result<Copied> CopyPart(const http::UploadedFile& part, int fd, int64_t max_bytes, const std::string& path) {
  if (part.temp_path.empty()) {
    std::string_view bytes = std::string_view(part.data).substr(0, static_cast<size_t>(max_bytes));
    if (auto w = WriteAll(fd, bytes, path); !w) return Fail(w.error());
    return Copied{static_cast<int64_t>(bytes.size()), std::string(bytes.substr(0, kSniffBytes))};
  }
  auto src = part.OpenSpill();
  if (!src) return Fail(src.error());
  std::array<char, 64 * 1024> buffer;
  Copied out;
  while (out.size < max_bytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), max_bytes - out.size));
    ssize_t n = ::read(src->get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("read {}: {}", part.temp_path, str::ErrnoText(errno)), ErrorCode::kIO);
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (out.head.size() < kSniffBytes) out.head += chunk.substr(0, kSniffBytes - out.head.size());
    if (auto w = WriteAll(fd, chunk, path); !w) return Fail(w.error());
    out.size += n;
  }
  return out;
}

// The part's bytes in a new file of the entry's folder, staged under one of the kit's transient
// names until its row is written (StagedFile::name() is the name it then takes): a kill before
// leaves nothing the start's sweep does not remove. Nothing stays behind on a failure.
struct StagedUpload {
  confined::StagedFile file;
  int64_t size = 0;
  std::string head;
};

Result<StagedUpload> StageAttachmentFile(const http::UploadedFile& part, const std::string& base_name,
                                         int64_t user_id, int64_t memory_id, int index) {
  auto folder = MakeAttachmentFolder(user_id, memory_id);
  if (!folder) return Fail(folder.error());
  auto staged = folder->StageFile(StoredFileName(index, base_name), confined::Replace::kNo, 0600);
  if (!staged) return Fail(staged.error());
  auto copied = CopyPart(part, staged->fd(), kUploadSizeLimit + 1, folder->path() + "/" + staged->name());
  if (!copied) return Fail(copied.error());
  if (copied->size > kUploadSizeLimit) return Fail(Refusal(fmt::format("附件 {} 超过 50 MB", base_name)));
  return StagedUpload{std::move(*staged), copied->size, std::move(copied->head)};
}

// A file of the part that could not be stored: a refusal as it is, a name the file system
// cannot take 400, anything else (a full disk, a failed write) the server's failure, 500. The
// answer names the file as the client did and gives the cause; the machine's path is logged.
Error FileFailed(const Error& e, std::string_view given_name) {
  if (e.IsHTTP()) return e;
  log::Errorf("[Memory] store attachment {}: {}", str::Quote(given_name), e.message);
  if (e.Is(ErrorCode::kInvalid)) return Refusal(fmt::format("附件 {} 无法保存：{}", given_name, confined::CauseOf(e)));
  return response::HTTPError(500, fmt::format("附件 {} 保存失败：{}", given_name, confined::CauseOf(e)));
}

// The service's refusal (no entry, too many attachments) is 400; a failed write of the row 500.
Error RowFailed(const Error& e) {
  if (e.IsHTTP()) return e;
  if (e.Is(ErrorCode::kInvalid) || e.Is(ErrorCode::kNotFound)) return Refusal(e.message);
  return response::HTTPError(500, e.message);
}

Result<> CheckOwner(const ::orv::contract::ModuleContext& ctx, int64_t user_id, int64_t memory_id) {
  auto owned = db::Query(*ctx.db, model::MemoryEntryModel())
                   .Where("id = ? AND user_id = ?", {db::V(memory_id), db::V(user_id)})
                   .Count();
  if (!owned) return Fail(owned.error());
  if (*owned == 0) return Fail(Refusal("记忆不存在"));
  return Ok();
}

// Stores one part: the file staged, its row added, then the file put in place (its row taken
// back when that fails), so that no file is ever in place without its row.
Result<Json> StoreAttachment(const Service& svc, const http::UploadedFile& part, int64_t user_id, int64_t memory_id,
                             int index) {
  const std::string base_name = str::Trim(part.filename);
  for (int attempt = 0;; ++attempt) {
    auto staged = StageAttachmentFile(part, base_name, user_id, memory_id, index);
    if (!staged && staged.error().Is(ErrorCode::kConflict) && attempt < 3) continue;
    if (!staged) return Fail(FileFailed(staged.error(), base_name));
    const std::string mime = AttachmentMIME(part, AttachmentExtension(base_name), staged->head);
    const std::string url = AttachmentURL(user_id, memory_id, staged->file.name());
    auto view = svc.AddAttachment(user_id, memory_id,
                                  {.file_name = base_name,
                                   .file_url = url,
                                   .mime_type = mime,
                                   .file_size = staged->size,
                                   .thumbnail_url = str::StartsWith(mime, "image/") ? url : ""});
    if (!view) return Fail(RowFailed(view.error()));
    auto placed = staged->file.Commit();
    if (placed) return view;
    (void)svc.TakeBackAttachment((*view)["id"].get<int64_t>());
    if (placed.error().Is(ErrorCode::kConflict) && attempt < 3) continue;
    return Fail(FileFailed(placed.error(), base_name));
  }
}

Result<Json> Upload(const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User& user) {
  const int64_t memory_id = PathId(r, "memory_id");
  if (memory_id == 0) return Fail(Refusal("记忆不存在"));
  if (r.BodySize() > kMaxUploadBody) return Fail(Refusal(kFormFailed));
  // The form removes its temporary files when it goes, on every way out of here.
  auto form = http::ParseMultipart(r, kUploadMemory);
  if (!form) return Fail(Refusal(kFormFailed));
  const auto parts = FileParts(**form);
  if (parts.empty()) return Fail(Refusal("请选择附件"));
  if (parts.size() > static_cast<size_t>(kMaxAttachments)) return Fail(Refusal("每条记忆最多上传 9 个附件"));
  for (const auto* part : parts)
    if (auto ok = ValidateAttachmentFile(part->filename, part->size, kUploadSizeLimit); !ok)
      return Fail(Refusal(ok.error().message));
  if (auto owner = CheckOwner(ctx, user.id, memory_id); !owner) return Fail(owner.error());

  const Service svc(ctx);
  Json stored = Json::array();
  for (size_t i = 0; i < parts.size(); ++i) {
    auto view = StoreAttachment(svc, *parts[i], user.id, memory_id, static_cast<int>(i));
    if (view) {
      stored.push_back(std::move(*view));
      continue;
    }
    for (const auto& earlier : stored)
      (void)svc.DeleteAttachment(user.id, memory_id, earlier["id"].get<int64_t>());
    return Fail(view.error());
  }
  return Json{{"attachments", std::move(stored)}};
}

}  // namespace

void UploadAttachments(const ::orv::contract::ModuleContext& ctx, http::ResponseWriter& w, http::Request& r,
                       const identity::User& user) {
  auto answer = Upload(ctx, r, user);
  if (!answer) return response::WriteError(w, answer.error());
  response::WriteJSON(w, 201, *answer);
}

}  // namespace orv::agent::memory
