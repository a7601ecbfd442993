// The middle of an export: the format, the HTML (converted from the Markdown when the front end
// sent none), the exporter; and the pictures of the HTML tied to files of the caller's
// session workspaces.
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/response/response.h"
#include "modules/agent/md2word/internal.h"
#include "modules/agent/md2word/regex_util.h"
#include "modules/agent/model/session.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::md2word {

namespace fs = std::filesystem;

namespace {

// The extension of the last path element ("" when it has no "."), as written.
std::string_view Extension(std::string_view path) {
  // Both slashes separate elements, and the dot is sought only after the last of them: "a.b/c" has
  // no extension, "x.tar.gz" has ".gz".
  const size_t slash = path.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// The digit's value from 0 to 15, or -1 for any other character, which Unescape takes as a broken
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded, with "+" as a space when plus_is_space; nullopt on a broken escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow the "%". In "a%41" the sign is at 1 and the last digit at 3, within
      // the size of 4; "a%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The decoded path part of a URL or a plain reference; nullopt when it is no valid URL.
std::optional<std::string> UrlPath(std::string_view src) {
  // A control character anywhere, even in the part cut off below, makes the reference invalid.
  for (unsigned char c : src) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = src;
  static const re2::RE2 scheme(R"(^[A-Za-z][A-Za-z0-9+.\-]*:)", re2::RE2::Quiet);
  Match m;
  if (FindFirst(rest, scheme, m)) rest.remove_prefix(m.groups[0].size());
  if (str::StartsWith(rest, "//")) {
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name instead of
  // ending the path.
  const size_t query = rest.find_first_of("?#");
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  return Unescape(rest, false);
}

// True only when the session exists and belongs to this user. A failed query counts as no, so a
// database error leaves the picture unresolved rather than granting access.
bool IsCallersSession(const contract::ModuleContext& ctx, const std::string& session_id, int64_t user_id) {
  if (session_id.empty()) return false;
  auto found = db::Query(*ctx.db, model::SessionModel())
                   .Where("\"session_id\" = ? AND \"user_id\" = ?", {db::V(session_id), db::V(user_id)})
                   .Exists();
  return found && *found;
}

// Lexically clean relative path: "." and empty elements dropped, ".." taking one back (and
// kept when nothing is left to take back).
std::string CleanRelative(std::string_view rel) {
  std::vector<std::string> parts;
  for (const auto& part : str::Split(rel, "/")) {
    if (part.empty() || part == ".") continue;
    // A ".." removes the element before it unless that is itself a kept "..". So "a/b/../c"
    // becomes "a/c", while "a/../../x" becomes "../x"; kept ones can therefore stand only at the
    // front, which SafeChildFile relies on.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  return str::Join(parts, "/");
}

}  // namespace

// Judged by the extension alone, in any case; the content is not looked at.
bool IsImagePath(std::string_view path) {
  const std::string ext = str::ToLower(Extension(path));
  for (std::string_view known : {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".svg", ".ico", ".webp", ".avif"}) {
    if (ext == known) return true;
  }
  return false;
}

// Finds the regular file rel names under root, or nullopt. The name is first cleaned and checked
// as text, then the place is checked again on disk with links followed; both steps are needed,
// since the text alone cannot show where a link leads.
std::optional<AssetFile> SafeChildFile(const contract::ModuleContext& ctx, int64_t user_id, const std::string& root,
                                       std::string_view rel) {
  if (root.empty() || workspace::HoldsNul(rel)) return std::nullopt;
  std::string clean = workspace::ToSlashes(rel);
  // Leading slashes go, so that "/img/a.png" is read from the root of the workspace. A name of
  // slashes alone is erased whole and refused as empty below.
  clean.erase(0, clean.find_first_not_of('/'));
  clean = CleanRelative(clean);
  // Looking at the front is enough, because CleanRelative leaves ".." nowhere else. A file named
  // "..a" still passes.
  if (clean.empty() || clean == ".." || str::StartsWith(clean, "../")) return std::nullopt;
  const std::string abs_root = workspace::AbsClean(root);
  // Confined once every link is followed: a link inside the workspace that points elsewhere
  // names a file of somebody else. It is read later from the folder held here.
  auto held = workspace::Hold({workspace::AbsClean(abs_root + "/" + clean), "", abs_root},
                              workspace::PrivatePlaces(ctx, user_id, {abs_root}), confined::kExistingRoot);
  if (!held || held->rel.empty()) return std::nullopt;
  auto file = workspace::PlacedAt(*held);
  if (!file) return std::nullopt;
  auto st = file->Stat();
  // A folder may carry a name like "x.png"; only regular files go on.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return std::move(*file);
}

std::string ResolveExportImagePath(const contract::ModuleContext& ctx, std::string_view src, const ImageRequest& req) {
  auto file = ResolveExportImage(ctx, src, req);
  return file ? file->Path() : "";
}

// Ties a src to a file in one of two ways: a workspace file URL names its own session, and any
// other reference is looked up in the request's session. Either session must belong to the caller
// before its workspace is touched.
std::optional<AssetFile> ResolveExportImage(const contract::ModuleContext& ctx, std::string_view src,
                                            const ImageRequest& req) {
  if (src.empty() || str::StartsWith(src, "data:") || str::StartsWith(src, "blob:")) return std::nullopt;
  if (!IsImagePath(src)) return std::nullopt;
  auto url_path = UrlPath(src);
  if (!url_path) return std::nullopt;
  std::string path = *url_path;
  // The path is decoded a second time, now with "+" as a space, so a doubly escaped "a%2520b.png"
  // ends as "a b.png". When this pass fails or yields nothing, src as written is used.
  auto unescaped = Unescape(path, true);
  path = unescaped && !unescaped->empty() ? *unescaped : std::string(src);

  static const re2::RE2 workspace_url(R"(/api/agent/(?:public/)?sessions/([^/]+)/workspace/files/(.+)$)",
      re2::RE2::Quiet);
  std::string session_id, file;
  if (re2::RE2::PartialMatch(path, workspace_url, &session_id, &file)) {
    // A URL naming a session that is not the caller's ends here; it is not retried as a path in
    // the request's own session.
    if (!IsCallersSession(ctx, session_id, req.user_id)) return std::nullopt;
    return SafeChildFile(ctx, req.user_id, workspace::WorkspaceRoot(ctx, session_id), file);
  }
  if (!IsCallersSession(ctx, req.session_id, req.user_id)) return std::nullopt;
  const std::string root = workspace::WorkspaceRoot(ctx, req.session_id);
  std::string rel = path;
  rel.erase(0, rel.find_first_not_of('/'));
  // A relative reference starts from the folder of the source document: "../x.png" in "docs/a.md"
  // becomes "docs/../x.png", cleaned to "x.png" later. A path with a leading slash starts from the
  // workspace root instead.
  if (!req.source_file_path.empty() && !str::StartsWith(path, "/")) {
    const std::string source = workspace::ToSlashes(req.source_file_path);
    const size_t slash = source.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : source.substr(0, slash));
    rel = folder + "/" + rel;
  }
  return SafeChildFile(ctx, req.user_id, root, rel);
}

// Replaces each src that resolves to a workspace file with a short name under "images/" and
// returns the files under those names. A src that does not resolve stays exactly as it was.
std::pair<std::string, Assets> RewriteExportImages(const contract::ModuleContext& ctx, std::string_view html,
                                                   const ImageRequest& req) {
  static const re2::RE2 src_attr(R"re((?i)src\s*=\s*(?:"([^"]*)"|'([^']*)'))re", re2::RE2::Quiet);
  Assets assets;
  // Keyed by the resolved path, so a picture used twice, even through different references, gets
  // one name and one asset.
  std::map<std::string, std::string> name_of_path;
  std::string out = ReplaceAll(html, src_attr, [&](const Match& m) {
    // A null pointer marks the alternative that did not match. Testing for emptiness would not do,
    // as src="" matches the first one with an empty value.
    const bool double_quoted = m.groups[1].data() != nullptr;
    const std::string source(double_quoted ? m.groups[1] : m.groups[2]);
    const auto file = ResolveExportImage(ctx, source, req);
    if (!file) return std::string(m.groups[0]);
    auto [it, added] = name_of_path.try_emplace(file->Path());
    if (added) {
      // The extension comes from the file found, not from src, and a file without one is named as
      // a PNG. The new entry is already counted in the size, so numbering starts at
      // "images/image_1".
      std::string ext = str::ToLower(Extension(file->rel));
      if (ext.empty()) ext = ".png";
      it->second = "images/image_" + std::to_string(name_of_path.size()) + ext;
      assets[it->second] = *file;
    }
    if (it->second == source) return std::string(m.groups[0]);
    const char quote = double_quoted ? '"' : '\'';
    return "src=" + std::string(1, quote) + it->second + quote;
  });
  return {std::move(out), std::move(assets)};
}

// Runs from the cheap checks to the costly steps: the format, then the HTML, then its parse cost,
// and only then the exporter. Each failure returns at once, before anything later is started.
Result<WordExportResult> ExportMarkdownDocument(const ExportInput& in, const OfficeTools& tools) {
  std::string format = str::ToLower(str::Trim(in.format));
  if (format.empty()) format = "word";
  if (format != "word" && format != "pdf") {
    // The client's mistake: answered 400, nothing is started.
    Error refused = ExporterError(ErrExporterFailed(), "format 只支持 word 或 pdf");
    refused.status = 400;
    refused.code = ErrorCode::kInvalid;
    return Fail(std::move(refused));
  }

  // HTML from the front end takes precedence; the Markdown is rendered only when that is empty or
  // blank.
  std::string html = str::Trim(in.html);
  if (html.empty()) {
    // Counted first: a document already past its limits is refused before pandoc's seconds.
    if (auto floor = CheckMarkdownFloor(in.markdown, in.css, GoesOn(tools)); !floor) return Fail(floor.error());
    auto rendered = RenderMarkdownToHTML(in.markdown, tools);
    if (!rendered) return Fail(rendered.error());
    html = std::move(*rendered);
  }
  // Applies to both sources of HTML, sent or just rendered.
  if (auto cost = CheckHtmlParseCost(html, GoesOn(tools)); !cost) return Fail(cost.error());
  if (auto goes_on = ExportGoesOn(tools); !goes_on) return Fail(goes_on.error());

  auto exporter = CreateWordExporter(in.engine.empty() ? "wps" : in.engine, in.output_root, tools);
  if (!exporter) return Fail(exporter.error());
  // html is moved into the payload and must not be used after this line.
  WordExportPayload payload{in.title, in.markdown, std::move(html), in.css, in.assets};
  return format == "pdf" ? (*exporter)->ExportPDF(payload) : (*exporter)->Export(payload);
}

// Removes the work folder with all it holds, by its name within its parent. An empty work_dir
// means there is nothing to remove, and failures are ignored, so the caller learns nothing of a
// folder left behind.
void WordExportResult::Cleanup() const {
  if (work_dir.empty()) return;
  const fs::path work(work_dir);
  if (auto root = confined::Folder::OpenServerFolder(work.parent_path().string())) {
    (void)root->RemoveTree(work.filename().string());
  }
}

}  // namespace orv::agent::md2word
