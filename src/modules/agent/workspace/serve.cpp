// The plain addresses of a workspace: file serving for previews and web pages, downloads and
// the public twins. Browsers load them without a bearer header, so the owner's token may come
// in the "access_token" query parameter instead.
#include <sys/stat.h>


#include "common/auth/auth.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "config/paths.h"
#include "modules/agent/session/session.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/routes_internal.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/fault.h"
#include "platform/core/quote.h"
#include "platform/core/strings.h"
#include "platform/http/serve_headers.h"
#include "platform/httpclient/httpclient.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::agent::workspace {

using ::orv::contract::Access;
using Ctx = ::orv::contract::ModuleContext;

namespace {

// The workspace of the session when the caller owns it: the bearer header, else the query's
// access token.
Result<std::string> OwnerWorkspace(const Ctx& ctx, const http::Request& r) {
  auto user = PlainAddressUser(ctx, r);
  if (!user) return Fail(user.error());
  return OwnedWorkspace(ctx, r, *user);
}

void ServeListing(http::ResponseWriter& w, const ResolvedPath& folder) {
  std::string html = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : ListFolder(folder, folder.root, false)) {
    const std::string slash = e.type == "directory" ? "/" : "";
    html += "<a href=\"" + httpclient::PathSegmentEscape(e.name) + slash + "\">" + str::HtmlEscape(e.name + slash) +
            "</a>\n";
  }
  html += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.WriteHeader(200);
  w.Write(html);
}

// A file these addresses do not serve, answered like every error of the API.
void NoSuchFile(http::ResponseWriter& w) { response::WriteError(w, response::NotFound("文件不存在")); }

// A path that could not be looked at is the server's failure (503 for descriptors, memory or
// I/O), not a missing file; anything the rule or the system refused answers as missing.
void NoSuchFileOr(http::ResponseWriter& w, const Error& e) {
  if (IsUnavailable(e)) return response::WriteError(w, LookFailed(e));
  NoSuchFile(w);
}

// Serves the held file, opened from the folder the check held: a folder on the way that became
// a link since the path was checked answers 404 like a missing file.
void ServeConfined(http::ResponseWriter& w, const http::Request& r, const ResolvedPath& file,
                   const http::StaticOptions& options, std::string_view attachment = {}) {
  if (options.set_headers) options.set_headers(w, file.root, "/" + RelativeDisplay(file.abs, file.root));
  auto opened = OpenForReadingAt(file, AtLink::kFollowed);
  if (!opened) return NoSuchFileOr(w, opened.error());
  // The attachment's name goes out only with a file: a missing one answers 404 without it.
  struct stat st {};
  if (!attachment.empty() && ::fstat(opened->get(), &st) == 0 && S_ISREG(st.st_mode))
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + std::string(attachment) + "\"");
  http::ServeOpenFile(w, r, file.abs, opened->get());
}

// Serves the file or folder that rel names inside the workspace. A folder address gets its
// trailing slash, then its index.html or a listing, so a page's relative links resolve here.
void ServeInWorkspace(http::ResponseWriter& w, const http::Request& r, const std::string& ws, std::string_view rel,
                      const http::StaticOptions& options, bool folders,
                      const std::shared_ptr<const confined::Fence>& fence, std::string_view attachment = {}) {
  if (HoldsNul(rel)) return response::WriteError(w, NulInPath());
  auto target = HoldConfined(ws, rel, fence, confined::kExistingRoot);
  if (!target) return NoSuchFileOr(w, target.error());
  auto st = StatAt(*target, AtLink::kFollowed);
  if (st && S_ISDIR(st->st_mode)) {
    if (!folders) return NoSuchFile(w);
    if (!r.raw_path.ends_with('/')) {
      w.Header().Set("Location", r.raw_path + "/" + (r.raw_query.empty() ? "" : "?" + r.raw_query));
      w.WriteHeader(301);
      return;
    }
    ResolvedPath index = *target;
    index.abs += "/index.html";
    index.rel = index.rel.empty() ? "index.html" : index.rel + "/index.html";
    index.entry = index.rel;
    auto index_st = StatAt(index, AtLink::kFollowed);
    if (!index_st || !S_ISREG(index_st->st_mode)) return ServeListing(w, *target);
    return ServeConfined(w, r, index, options);
  }
  ServeConfined(w, r, *target, options, attachment);
}

void Serve(const Ctx& ctx, http::ResponseWriter& w, http::Request& r) {
  auto ws = OwnerWorkspace(ctx, r);
  if (!ws) return response::WriteError(w, ws.error());
  ServeUserContent(w, r, *ws, r.Param("*"), WorkspaceFence(ctx, *ws));
}

void Download(const Ctx& ctx, http::ResponseWriter& w, http::Request& r) {
  auto ws = OwnerWorkspace(ctx, r);
  if (!ws) return response::WriteError(w, ws.error());
  const std::string path = r.Query("path");
  std::string name = ToSlashes(path);
  while (!name.empty() && name.back() == '/') name.pop_back();
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  std::string quoted;
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) quoted += c;
  }
  ServeInWorkspace(w, r, *ws, path, {.set_headers = http::SetSandboxedServeHeaders}, false, WorkspaceFence(ctx, *ws),
                   quoted);
}

Result<Json> PublicList(const Ctx& ctx, http::Request& r) {
  auto ws = OwnerWorkspace(ctx, r);
  if (!ws) return Fail(ws.error());
  if (HoldsNul(r.Query("path"))) return Fail(NulInPath());
  // A read-only view: a folder that is not there lists as empty and is not made.
  auto folder = HoldConfined(*ws, r.Query("path"), WorkspaceFence(ctx, *ws), confined::kExistingRoot);
  if (!folder && IsUnavailable(folder.error())) return Fail(LookFailed(folder.error()));
  if (!folder) return record::ListJson(std::vector<FileEntry>{});
  return record::ListJson(ListFolder(*folder, AbsClean(*ws), true));
}

}  // namespace

Result<identity::User> PlainAddressUser(const Ctx& ctx, const http::Request& r) {
  std::string authorization = r.Header("Authorization");
  if (authorization.empty() && r.HasQuery("access_token")) authorization = "Bearer " + r.Query("access_token");
  return auth::CurrentUser(ctx, authorization);
}

void ServeUserContent(http::ResponseWriter& w, const http::Request& r, const std::string& root, std::string_view rel,
                      const std::shared_ptr<const confined::Fence>& fence) {
  ServeInWorkspace(w, r, root, rel, {.set_headers = http::SetSandboxedServeHeaders}, true, fence);
}

void MountServeRoutes(::orv::contract::Group& g) {
  // Plain addresses a browser loads: the owner's token in the header or in "access_token".
  const ::orv::contract::QueryParam token = {"access_token", "string", false,
                                             "the owner's token, for a browser that sends no \"Authorization\""};
  const ::orv::contract::QueryParam visitor = {"visitor_id", "string", false, "accepted and not read"};
  const ::orv::contract::QueryParam path = {"path", "string", true, "the file, relative to the workspace"};
  const char* file = "the file, its type from its name or first bytes; pages, drawings and scripts sandboxed";
  g.Get("/sessions/{session_id}/workspace/files/*", Access::kOpen, Serve)
      .Does("File", "A workspace file by its path (the owner's token in the header or the query)")
      .AnswersOther("application/octet-stream", file)
      .Query(token)
      .Fails(401, kPlainAddressNoToken)
      .Fails(403, kPlainAddressDisabled);
  g.Get("/sessions/{session_id}/workspace/download", Access::kOpen, Download)
      .Does("Download", "A workspace file as an attachment (the owner's token in the header or the query)")
      .AnswersOther("application/octet-stream", "the file as an attachment named by the path's last element")
      .Query(path)
      .Query(token)
      .Fails(401, kPlainAddressNoToken)
      .Fails(403, kPlainAddressDisabled);
  g.Get("/public/sessions/{session_id}/workspace/file-list", Access::kOpen, PublicList)
      .Does("PublicFileList", "The entries of a workspace folder, through a share link's token")
      .AnswersList<FileEntry>()
      .Query({"path", "string", false, "the folder, relative to the workspace; nothing is made"})
      .Query(token)
      .Query(visitor)
      .Fails(401, kPlainAddressNoToken)
      .Fails(403, kPlainAddressDisabled);
  g.Get("/public/sessions/{session_id}/workspace/files/*", Access::kOpen, Serve)
      .Does("PublicFile", "A workspace file by its path, through a share link's token")
      .AnswersOther("application/octet-stream", file)
      .Query(token)
      .Query(visitor)
      .Fails(401, kPlainAddressNoToken)
      .Fails(403, kPlainAddressDisabled);
  g.Get("/public/sessions/{session_id}/workspace/download", Access::kOpen, Download)
      .Does("PublicDownload", "A workspace file as an attachment, through a share link's token")
      .AnswersOther("application/octet-stream", "the file as an attachment named by the path's last element")
      .Query(path)
      .Query(token)
      .Query(visitor)
      .Fails(401, kPlainAddressNoToken)
      .Fails(403, kPlainAddressDisabled);
}

}  // namespace orv::agent::workspace
