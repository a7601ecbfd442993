#include "app/handlers.h"

#include "app/openapi.h"

#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "common/auth/auth.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "platform/core/confined.h"
#include "platform/http/serve_headers.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/static_files.h"

namespace orv::app {

namespace {

// The database path relative to the static folder, lower-cased; empty when it lies elsewhere.
std::string DatabaseRelPath(const std::string& static_dir, const std::string& db_path) {
  std::string root = http::CleanPath(static_dir);
  std::string db = http::CleanPath(db_path);
  if (!str::StartsWith(db, root + "/")) return "";
  return str::ToLower(db.substr(root.size() + 1));
}

// The path with every symbolic link resolved, as far as it exists.
std::string RealPath(const std::string& path) { return confined::RealPath(path).value_or(path); }

constexpr std::string_view kMemoryStore = "uploads/memories";

// The owner's user id of a path relative to the static folder inside the memory store ("" for
// the store itself or a path outside it); nothing for paths outside the store.
std::optional<std::string> MemoryStoreOwner(std::string_view rel_path) {
  std::string rel = str::ToLower(http::CleanPath("/" + std::string(rel_path)).substr(1));
  if (!files::IsWithin(rel, kMemoryStore)) return std::nullopt;
  std::string_view rest = std::string_view(rel).substr(kMemoryStore.size());
  if (!rest.empty()) rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find('/')));
}

// The signed-in user of a request for a file, from the bearer header or, for addresses that a
// browser loads by itself, the "access_token" query parameter; 0 when there is none.
int64_t FileRequestUser(const contract::ModuleContext& ctx, const http::Request& r) {
  std::string authorization = r.Header("Authorization");
  if (authorization.empty() && r.HasQuery("access_token")) authorization = "Bearer " + r.Query("access_token");
  if (authorization.empty()) return 0;
  auto user = auth::CurrentUser(ctx, authorization);
  return user ? user->id : 0;
}

void ServeIndex(http::ResponseWriter& w, const assets::FrontendTree& tree) {
  auto it = tree.files.find("index.html");
  if (it == tree.files.end()) return http::PlainError(w, 404, "frontend index.html not found");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(it->second);
}

}  // namespace

void HandleHealth(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(R"({"status":"ok"})");
}

http::Handler OpenAPIHandler(std::function<std::string()> build_builtin, std::string file) {
  // The built-in document is written once, when first needed. An openapi.json beside the
  // executable takes its place while it is there: it is read again when it changes (another
  // file, size or change time), and its removal brings the built-in one back.
  struct Document {
    std::mutex mu;
    std::function<std::string()> build;
    std::shared_ptr<const std::string> builtin;
    std::shared_ptr<const std::string> file;
    struct stat file_st {};
  };
  auto document = std::make_shared<Document>();
  document->build = std::move(build_builtin);
  if (file.empty()) file = paths::Join(paths::BaseDir(), "openapi.json");
  return [document, path = std::move(file)](http::ResponseWriter& w, http::Request&) {
    std::shared_ptr<const std::string> bytes;
    {
      Document& d = *document;
      std::lock_guard lock(d.mu);
      struct stat st {};
      const bool there = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      const bool same = there && d.file && st.st_dev == d.file_st.st_dev && st.st_ino == d.file_st.st_ino &&
                        st.st_size == d.file_st.st_size && st.st_mtim.tv_sec == d.file_st.st_mtim.tv_sec &&
                        st.st_mtim.tv_nsec == d.file_st.st_mtim.tv_nsec && st.st_ctim.tv_sec == d.file_st.st_ctim.tv_sec &&
                        st.st_ctim.tv_nsec == d.file_st.st_ctim.tv_nsec;
      if (!same) {
        d.file = nullptr;
        if (auto read = there ? files::ReadFile(path) : Result<std::string>(Fail("no file"))) {
          d.file = std::make_shared<const std::string>(std::move(*read));
          d.file_st = st;
        }
      }
      if (!d.file && !d.builtin) d.builtin = std::make_shared<const std::string>(d.build());
      bytes = d.file ? d.file : d.builtin;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(bytes->size()));
    w.WriteHeader(200);
    w.Write(*bytes);
  };
}

bool IsBlockedStaticPath(const std::string& rel_path, const std::string& static_dir, const std::string& db_path) {
  std::string rel = str::ToLower(http::CleanPath("/" + rel_path).substr(1));
  if (files::IsWithin(rel, "conf") || files::IsWithin(rel, "feishu/token_cache") || files::IsWithin(rel, "agent") ||
      files::IsWithin(rel, "exports/md2word"))
    return true;
  std::string db = DatabaseRelPath(static_dir, db_path);
  if (db.empty()) return false;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (rel == db + suffix) return true;
  return false;
}

http::Handler StaticHandler(std::string static_dir, std::string db_path, contract::ModuleContext ctx) {
  return [static_dir = std::move(static_dir), db_path = std::move(db_path), ctx = std::move(ctx)](
             http::ResponseWriter& w, http::Request& r) {
    const std::string rel = r.Param("*");
    if (IsBlockedStaticPath(rel, static_dir, db_path)) return http::NotFound(w);
    const auto owner = MemoryStoreOwner(rel);
    std::string user_id;
    if (owner) {
      const int64_t uid = FileRequestUser(ctx, r);
      if (uid == 0 || *owner != std::to_string(uid)) return http::NotFound(w);
      user_id = std::to_string(uid);
    }
    // A link planted in the folder must not lead to a blocked place or another user's
    // attachments either.
    auto refuse = [&](std::string_view real_rel) {
      if (auto real_owner = MemoryStoreOwner(real_rel); real_owner && *real_owner != user_id) return true;
      return IsBlockedStaticPath(std::string(real_rel), RealPath(static_dir), RealPath(db_path));
    };
    // Nor does a hard link, which no real path tells from the file it shares.
    http::ServeFile(w, r, static_dir, rel,
                    {.set_headers = owner ? http::SetSandboxedServeHeaders : http::SetServeHeaders,
                     .refuse = refuse,
                     .single_link = true});
  };
}

bool IsApiPath(std::string_view path) {
  return path == kApiPrefix || (path.starts_with(kApiPrefix) && path.substr(kApiPrefix.size()).starts_with('/'));
}

http::Handler FrontendHandler(const assets::FrontendTree& tree) {
  return [&tree](http::ResponseWriter& w, http::Request& r) {
    if (IsApiPath(r.path))
      return response::WriteError(w, response::NotFound("Not Found"));
    if (!tree.ok) {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      w.Write(R"({"status":"ok"})");
      return;
    }
    const std::string name = http::CleanPath(r.path).substr(1);
    auto file = assets::FindFrontendFile(tree, name);
    if (!file) return http::NotFound(w);
    if (file->name != name) return ServeIndex(w, tree);
    // The request time stands in for the modification time of embedded files.
    http::ServeContent(w, r, name, Time::Now(), file->bytes);
  };
}

void MethodNotAllowedBody(http::ResponseWriter& w, http::Request& r) {
  if (IsApiPath(r.path))
    response::WriteError(w, response::HTTPError(405, "Method Not Allowed"));
}

void ShortOfResources(http::ResponseWriter& w, const http::Request& r) {
  if (IsApiPath(r.path))
    return response::WriteError(w, response::HTTPError(503, "服务器资源暂时不足，请稍后重试"));
  http::PlainError(w, 503, "503 service unavailable");
}

http::Handler EmptyParameterHandler(std::string api_prefix, http::Handler otherwise) {
  return [api_prefix = std::move(api_prefix), otherwise = std::move(otherwise)](http::ResponseWriter& w,
                                                                                  http::Request& r) {
    if (r.path == api_prefix || str::StartsWith(r.path, api_prefix + "/"))
      return response::WriteError(w, response::NotFound("Not Found: an empty path segment"));
    otherwise(w, r);
  };
}

}  // namespace orv::app
