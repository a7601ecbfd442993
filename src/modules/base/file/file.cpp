#include "modules/base/file/file.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "common/record/answers.h"
#include "common/record/json_text.h"
#include "common/auth/request.h"
#include "config/paths.h"
#include "common/response/response.h"
#include "common/handler/record.h"
#include "common/handler/reply.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/core/strings.h"
#include "platform/http/multipart.h"
#include "platform/httpclient/httpclient.h"

namespace orv::base::file {

using contract::Access;
using contract::ModuleContext;
using model::File;

namespace {

constexpr size_t kSingleMemoryBytes = 64ull << 20;
constexpr size_t kBatchMemoryBytes = 128ull << 20;
constexpr int64_t kDefaultFileBytes = 100ll << 20;
constexpr int64_t kDefaultBatchBytes = 300ll << 20;
// Room for the multipart framing around the file bytes.
constexpr int64_t kFramingBytes = 1ll << 20;

constexpr std::string_view kBadForm = "上传文件错误";
constexpr std::string_view kNoFile = "未找到上传文件";
constexpr std::string_view kTooLarge = "上传文件过大";
constexpr std::string_view kNotFound = "文件不存在";
constexpr std::string_view kNameTooLong = "文件名过长";
constexpr std::string_view kStoreFailed = "保存上传文件失败";

Error TooLarge() { return response::HTTPError(413, std::string(kTooLarge)); }

// A failure to keep an upload on disk goes to the log, with the static folder its text names
// places below; the client learns only that storing failed.
Error StoreFailed(const Error& cause) {
  log::Errorf("[File] {} (in {})", cause.message, paths::StaticDir());
  return Error{0, std::string(kStoreFailed)};
}

// The client's name without any folder part (either separator).
std::string BaseName(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}


// "YYYY/MM/DD" of the local date.
std::string DayPath(const Time& now) {
  auto local = now.instant + std::chrono::seconds(now.offset_seconds);
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local)};
  return fmt::format("{:04}/{:02}/{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The longest file name a folder takes.
constexpr size_t kMaxStoredName = 255;

// A client's file name that names no file: a NUL cuts it short where the system reads it, and
// "." or ".." is a folder. The multipart reader has already dropped any folder part.
bool RefusedClientName(std::string_view name) {
  return name.find('\0') != std::string_view::npos || name == "." || name == "..";
}

Result<File> Store(const ModuleContext& d, const http::UploadedFile& part) {
  if (RefusedClientName(part.filename)) return Fail(response::BadRequest(std::string(kBadForm)));
  auto content = part.ReadAll();
  if (!content) return Fail(StoreFailed(content.error()));
  const Time now = Time::Now();
  const std::string day = DayPath(now);
  // Made and written through the confined kit: a link below the static folder is refused, not
  // followed out of it.
  auto root = confined::Folder::OpenServerFolder(paths::StaticDir(), confined::kCreateRoot);
  if (!root) return Fail(StoreFailed(root.error()));
  auto folder = root->MakeFolders("uploads/files/" + day, 0755);
  if (!folder) return Fail(StoreFailed(folder.error()));

  std::string_view head = std::string_view(*content).substr(0, 512);
  Metadata meta = NormalizeUploadMetadata(part.filename, part.content_type, head);
  std::string stored;
  for (;;) {
    stored = std::to_string(d.Service<UploadStamps>().Next()) + meta.extension;
    if (stored.size() > kMaxStoredName) {
      log::Errorf("[File] {}/{}: file name too long", folder->path(), stored);
      return Fail(response::BadRequest(std::string(kNameTooLong)));
    }
    auto written = folder->WriteFile(stored, *content, confined::Open::kNew, 0644);
    if (written) break;
    if (!written.error().Is(ErrorCode::kConflict)) return Fail(StoreFailed(written.error()));
  }

  File f;
  f.file_name = stored;
  f.original_name = BaseName(part.filename);
  f.file_path = day + "/" + stored;
  f.file_size = static_cast<int64_t>(content->size());
  f.file_type = meta.extension;
  f.mime_type = meta.mime_type;
  f.upload_user_id = 0;
  if (auto inserted = db::Insert(*d.db, model::FileModel(), f); !inserted) return Fail(inserted.error());
  return f;
}

Result<std::unique_ptr<http::MultipartForm>> ReadForm(const http::Request& r, size_t memory, int64_t limit) {
  if (static_cast<int64_t>(r.BodySize()) > limit + kFramingBytes) return Fail(TooLarge());
  auto form = http::ParseMultipart(r, memory);
  if (!form) return Fail(response::BadRequest(std::string(kBadForm)));
  return form;
}

Result<Json> Upload(const ModuleContext& d, http::Request& r) {
  const Limits limits = UploadLimits(d.settings);
  auto form = ReadForm(r, kSingleMemoryBytes, limits.file_bytes);
  if (!form) return Fail(form.error());
  const http::UploadedFile* part = (*form)->File("file");
  if (!part) return Fail(response::BadRequest(std::string(kNoFile)));
  if (part->size > limits.file_bytes) return Fail(TooLarge());
  auto stored = Store(d, *part);
  if (!stored) return Fail(stored.error());
  return ToResponse(*stored);
}

Result<Json> UploadBatch(const ModuleContext& d, http::Request& r) {
  const Limits limits = UploadLimits(d.settings);
  auto form = ReadForm(r, kBatchMemoryBytes, limits.batch_bytes);
  if (!form) return Fail(form.error());
  const auto& files = (*form)->files;
  const std::vector<http::UploadedFile>* parts = nullptr;
  if (auto it = files.find("files"); it != files.end() && !it->second.empty()) parts = &it->second;
  else if (auto it2 = files.find("file"); it2 != files.end()) parts = &it2->second;

  Json list = Json::array();
  if (parts) {
    // Refuse an oversized batch, or one with a name that names no file, before anything is stored.
    int64_t total = 0;
    for (const auto& p : *parts) {
      if (RefusedClientName(p.filename)) return Fail(response::BadRequest(std::string(kBadForm)));
      if (p.size > limits.file_bytes) return Fail(TooLarge());
      total += p.size;
    }
    if (total > limits.batch_bytes) return Fail(TooLarge());
    for (const auto& p : *parts) {
      auto stored = Store(d, p);
      if (!stored) return Fail(stored.error());
      list.push_back(ToResponse(*stored));
    }
  }
  return list;
}

Result<Json> Get(const ModuleContext& d, http::Request& r) {
  auto id = auth::PathID(r, "file_id");
  if (!id) return Fail(id.error());
  auto f = db::Query(*d.db, model::FileModel()).Where("\"id\" = ?", {db::V(static_cast<int64_t>(*id))}).Take();
  if (!f || !*f) return Fail(response::NotFound(std::string(kNotFound)));
  return ToResponse(**f);
}

Result<Json> Delete(const ModuleContext& d, http::Request& r) {
  return handler::DeleteByPathId(*d.db, model::FileModel(), r, "file_id");
}

}  // namespace

int64_t UploadStamps::Next() {
  int64_t now = Time::Now().UnixNano();
  int64_t prev = last_.load();
  int64_t next = 0;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last_.compare_exchange_weak(prev, next));
  return next;
}

Limits UploadLimits(const config::Settings& settings) {
  return {settings.Sys.PositiveSetting("upload_max_file_bytes", kDefaultFileBytes),
          settings.Sys.PositiveSetting("upload_max_batch_bytes", kDefaultBatchBytes)};
}

Metadata NormalizeUploadMetadata(std::string_view filename, std::string_view content_type, std::string_view head) {
  Metadata m;
  auto dot = filename.rfind('.');
  if (dot != std::string_view::npos && filename.find_first_of("/\\", dot) == std::string_view::npos) {
    m.extension = str::ToLower(filename.substr(dot));
  }
  // The stored name is digits and this extension; keep control characters out of it.
  for (char c : m.extension) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      m.extension.clear();
      break;
    }
  }
  m.mime_type = str::Trim(content_type.substr(0, content_type.find(';')));
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8 &&
      static_cast<unsigned char>(head[2]) == 0xFF) {
    m.extension = ".jpg";
    m.mime_type = "image/jpeg";
  }
  return m;
}

namespace {

// A stored file as the routes answer it.
struct Answer {
  Time created_at;
  std::string file_name, file_path;
  int64_t file_size = 0;
  std::string file_type;
  int64_t id = 0;
  std::string mime_type, original_name;
  int64_t upload_user_id = 0;
  std::string url;  // "/static/uploads/files/" and the file path
};
BOOST_DESCRIBE_STRUCT(Answer, (), (created_at, file_name, file_path, file_size, file_type, id, mime_type, original_name,
                                   upload_user_id, url))

}  // namespace

// A stored path as an address: each segment percent-encoded, so a name such as "a.x?y#z" is
// fetched as the file and not cut at "?" or "#".
std::string EscapedPath(std::string_view path) {
  std::vector<std::string> segments = str::Split(path, "/");
  for (auto& segment : segments) segment = httpclient::PathSegmentEscape(segment);
  return str::Join(segments, "/");
}

Json ToResponse(const File& f) {
  Answer a = record::Project<Answer>(f);
  a.url = "/static/uploads/files/" + EscapedPath(f.file_path);
  return record::ToJson(a);
}

void Register(contract::Group g, const ModuleContext&) {
  g.Post("/upload", Access::kSignedIn, Upload)
      .Does("Upload", "Stores one uploaded file and answers its record")
      .TakesForm({{"file", contract::FormField::kFile, true, "the file"}})
      .Answers<Answer>();
  g.Post("/upload/batch", Access::kSignedIn, UploadBatch)
      .Does("UploadBatch", "Stores several uploaded files and answers their records")
      .TakesForm({{"files", contract::FormField::kFiles, false, "the files"},
                  {"file", contract::FormField::kFiles, false, "the files when \"files\" has none"}})
      .AnswersList<Answer>();
  g.Get("/{file_id}", Access::kSignedIn, Get)
      .Does("Get", "One uploaded file's record")
      .Answers<Answer>();
  g.Delete("/{file_id}", Access::kSignedIn, Delete)
      .Does("Delete", "Deletes an uploaded file and its record")
      .Answers<record::Message>();
}

}  // namespace orv::base::file
