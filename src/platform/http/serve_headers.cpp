/*
 * Sets the headers that keep a served file from running as a page or script of the site. The type
 * comes from the extension, or from the file's first bytes when the extension is unknown. Active
 * content is then marked as a download, or, in the sandboxed variant, shown under a sandbox
 * policy.
 */
#include "platform/http/serve_headers.h"

#include <array>

#include "platform/core/strings.h"
#include "platform/http/static_files.h"

namespace orv::http {

namespace {

// Extensions a browser may treat as a document or script even when the type table has no
// entry for them.
constexpr std::array<std::string_view, 13> kActiveExtensions = {
    ".html", ".htm", ".shtml", ".xhtml", ".xht", ".svg", ".svgz", ".xml", ".xsl", ".xslt", ".js", ".mjs", ".cjs"};

// Only the last path segment counts: "a/B.tar.GZ" gives ".gz", "dir.x/readme" gives an empty
// string.
std::string Extension(std::string_view name) {
  auto slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : str::ToLower(base.substr(dot));
}

}  // namespace

bool IsActiveContent(std::string_view content_type, std::string_view filename) {
  std::string ext = Extension(filename);
  for (auto e : kActiveExtensions) {
    if (ext == e) return true;
  }
  // Parameters are cut off first: "Text/HTML; charset=utf-8" is compared as "text/html".
  std::string type = str::ToLower(str::TrimView(content_type.substr(0, content_type.find(';'))));
  return type == "text/html" || type == "application/xhtml+xml" || type == "image/svg+xml" ||
         type == "text/xml" || type == "application/xml" || type == "text/xsl" || str::EndsWith(type, "+xml") ||
         type.find("javascript") != std::string::npos || type.find("ecmascript") != std::string::npos;
}

void SetServeHeaders(http::ResponseWriter& w, const std::string& root, std::string_view rel_path) {
  // Set before the early return below, so it is present even when there are no bytes to sniff.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  const std::string clean = http::CleanPath(rel_path);
  std::string type = http::TypeByExtension(clean);
  if (type.empty()) {
    std::string head = http::ReadServedHead(root, clean);
    if (head.empty()) return;
    type = http::SniffContentType(head);
    // Pin the type so the file server does not sniff again to something else.
    w.Header().Set("Content-Type", type);
  }
  if (IsActiveContent(type, clean)) w.Header().Set("Content-Disposition", "attachment");
}

void SetSandboxedServeHeaders(http::ResponseWriter& w, const std::string& root, std::string_view rel_path) {
  SetServeHeaders(w, root, rel_path);
  // The disposition serves as the sign of active content, so one the caller set beforehand is
  // replaced too.
  if (w.Header().Has("Content-Disposition")) {
    w.Header().Del("Content-Disposition");
    w.Header().Set("Content-Security-Policy", "sandbox");
  }
}

}  // namespace orv::http
