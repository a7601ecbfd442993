/*
 * Serves a folder of Markdown files over four GET routes: a tree, one page, a text search and
 * plain assets. A requested path goes through ResolvePath, which checks it as text and by its real
 * path, and then ReadDocFile, which resolves it again and reads it below a folder held open. The
 * tree and the search instead walk down from the open docs folder, one folder handle per level,
 * and resolve real paths only for symbolic links. Handlers keep nothing between requests: each
 * works out the root anew and hands it down. System failures leave through WriteFailure, which
 * takes the machine's paths out of the answer.
 */
#include "modules/docs/docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/record/json_text.h"
#include "config/paths.h"
#include "common/response/response.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"
#include "platform/http/serve_headers.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/static_files.h"
#include "platform/json/json.h"

namespace orv::docs {

namespace fs = std::filesystem;

namespace {

// The answers of the help routes.
struct Node {
  // path is relative to the docs folder with "/" between elements, the form in which the content
  // route takes a page.
  std::string name, title, path;
  bool is_dir = false;
  std::optional<std::vector<Node>> children;  // a folder's pages and folders, while it has any
};
// Reflection sees just the members listed here, so a new field must be added to this list as well
// as to the struct.
BOOST_DESCRIBE_STRUCT(Node, (), (name, title, path, is_dir, children))
const db::RecordFields<Node>& Fields(const Node*) {
  // A page and an empty folder both go out without children; is_dir is what tells them apart.
  static const db::RecordFields<Node> f = {{&Node::children, {.omit_absent = true}}};
  return f;
}
struct TreeAnswer {
  std::vector<Node> tree;
};
BOOST_DESCRIBE_STRUCT(TreeAnswer, (), (tree))
struct Page {
  std::string path, title, content;
};
BOOST_DESCRIBE_STRUCT(Page, (), (path, title, content))
struct SnippetAnswer {
  std::string text;
  int64_t index = 0;  // of the match, in UTF-16 code units
};
BOOST_DESCRIBE_STRUCT(SnippetAnswer, (), (text, index))
struct Hit {
  // snippet repeats the text of the first entry of snippets.
  std::string path, title, snippet;
  // The size of snippets, so at least 1: a page found by its title alone counts as one match.
  int64_t match_count = 0;
  std::vector<SnippetAnswer> snippets;
};
BOOST_DESCRIBE_STRUCT(Hit, (), (path, title, snippet, match_count, snippets))
struct SearchAnswer {
  std::vector<Hit> results;
  // The number of results; the search answers all of them at once.
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(SearchAnswer, (), (results, total))

constexpr std::string_view kEmptyPath = "文档路径不能为空";
constexpr std::string_view kOutside = "文档路径超出允许范围";
constexpr std::string_view kOnlyMarkdown = "只支持读取 Markdown 文档";
constexpr std::string_view kPageMissing = "文档不存在";
constexpr std::string_view kAssetMissing = "文档资源不存在";
constexpr std::string_view kInvalidPath = "文档路径无效";
constexpr std::string_view kInvalidQuery = "搜索关键词无效";
// Both widths count code points, not bytes or UTF-16 units. A query of 5 code points gives a
// snippet of at most 45 + 5 + 75 = 125 before trimming.
constexpr size_t kBefore = 45;
constexpr size_t kAfter = 75;

// Absolute and normalized, because WithoutMachinePaths compares it as plain text with the paths in
// error messages. A relative static folder is taken from the working directory at the time of the
// call.
std::string DocsRoot() { return fs::absolute(fs::path(paths::StaticDir()) / "docs").lexically_normal().string(); }

// Code points of UTF-8 text; every invalid byte is one U+FFFD.
std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = str::RuneLen(s);
    // A length of 0 marks a byte that starts no valid sequence. Taking exactly one byte off keeps
    // the loop moving and lets decoding resume at the next byte.
    if (n == 0) {
      out.push_back(U'\uFFFD');
      s.remove_prefix(1);
      continue;
    }
    // The step through unsigned char matters where char is signed: byte 0xE6 would otherwise widen
    // to 0xFFFFFFE6 and spoil the shifts.
    auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
    char32_t cp = 0;
    switch (n) {
      case 1: cp = b(0); break;
      case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
      // The bytes E6 96 87 give 0x6000 | 0x580 | 0x07 = U+6587.
      case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    out.push_back(cp);
    s.remove_prefix(n);
  }
  return out;
}

// The way back from Decode for valid text. An invalid byte returns as the three bytes of U+FFFD,
// so the result can be longer than the source.
std::string Encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Maps each code point to exactly one other, so the length stays the same and a position in the
// lowered text is also one in the original. MatchSnippets depends on that.
std::u32string Lower(std::u32string s) {
  for (auto& c : s) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return s;
}

// An empty query is contained in any text; HandleSearch never starts a walk with one.
bool ContainsFold(std::string_view text, std::string_view query) {
  return Lower(Decode(text)).find(Lower(Decode(query))) != std::u32string::npos;
}

// The extension of the last element, "/" and "\" both separating elements.
std::string_view ExtOf(std::string_view p) {
  auto sep = p.find_last_of("/\\");
  // The dot must follow the last separator: "v1.2/intro" has its dot at 2 and its separator at 4,
  // so it has no extension.
  auto dot = p.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return p.substr(dot);
}

// Letter case is ignored, so "README.MD" is a page too.
bool IsMarkdown(std::string_view name) { return str::EqualFold(ExtOf(name), ".md"); }

// ExtOf gives an empty view for a name without an extension, and the name then stays whole.
std::string StripExt(std::string_view name) {
  auto ext = ExtOf(name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// Lexical clean of a relative slash path; "." when nothing is left.
std::string CleanRel(std::string_view p) {
  std::vector<std::string> parts;
  for (const auto& seg : str::Split(p, "/")) {
    // Drops what doubled and trailing slashes leave behind.
    if (seg.empty() || seg == ".") continue;
    // A ".." takes back the element before it, and stays when there is none to take. "a/../../b"
    // becomes "../b", so climbing out shows as a leading ".." that ResolvePath can test for.
    if (seg == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  return parts.empty() ? "." : str::Join(parts, "/");
}

// Compares text only and follows no links; StaysInside calls it with real paths for that. Trailing
// slashes of the root are cut, since normalizing keeps one.
bool Within(const fs::path& root, const fs::path& target) {
  auto r = root.lexically_normal().string();
  auto t = target.lexically_normal().string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return files::IsWithin(t, r);
}

// Whether a path, its symbolic links followed, stays inside the folder.
bool StaysInside(const std::string& root, const std::string& path) {
  // Both sides are resolved, as the docs folder itself may be reached through a link. A side that
  // yields no real path counts as not inside.
  auto real_root = confined::RealPath(root);
  auto real = confined::RealPath(path);
  return real_root && real && Within(*real_root, *real);
}

// ENOTDIR means that an element on the way is a file, so nothing can exist below it; callers treat
// that like a missing file.
bool Vanished(int err) { return err == ENOENT || err == ENOTDIR; }

// A NUL would cut the name short where the system reads it.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The text with the machine's paths taken out: a path inside the docs folder is named from
// "docs", any other absolute path by its last element. Paths run up to the ": " before a cause.
std::string WithoutMachinePaths(std::string_view text, const std::string& root) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    // A path begins at a "/" that opens the text or follows a blank, so the slash in "and/or" is
    // left alone.
    size_t start = text.find('/', pos);
    while (start != std::string_view::npos && start > 0 && text[start - 1] != ' ') start = text.find('/', start + 1);
    if (start == std::string_view::npos) break;
    // Without a ": " the path runs to the end of the text. With the root "/srv/docs", "open
    // /srv/docs/a.md: denied" becomes "open docs/a.md: denied".
    size_t end = std::min(text.find(": ", start), text.size());
    std::string_view path = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    // The slash after root keeps a neighbour such as "/srv/docs2" from passing as inside; that one
    // is named by its last element, "docs2".
    if (path == root || str::StartsWith(path, root + "/")) out.append("docs").append(path.substr(root.size()));
    else out.append(path.substr(path.find_last_of('/') + 1));
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// Answers an error; a failure of the system is logged in full and answered without paths.
void WriteFailure(http::ResponseWriter& w, const std::string& root, const Error& err) {
  if (err.IsHTTP()) return response::WriteError(w, err);
  // Logged before the paths are taken out, so the log still tells which file failed.
  log::Errorf("docs: {}", err.message);
  response::WriteError(w, Error{0, WithoutMachinePaths(err.message, root)});
}

// A page or asset of the docs folder as the confined kit reaches it: the folder held open and
// the file's real path below it. Links are followed as far as they stay in the folder, as
// ResolvePath allowed them; a link that appears on the way after this is refused by the kit.
struct DocPlace {
  confined::Folder folder;
  // Empty when the place is the docs folder itself.
  std::string rel;
};

Result<std::string> RealPathIn(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed once it is copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    // Saved at once, because building the message may allocate and change errno.
    const int err = errno;
    return Fail(Error{0, "open " + path + ": " + str::ErrnoText(err),
                      Vanished(err) ? ErrorCode::kNotFound : ErrorCode::kIO});
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// kNotFound when the file is missing; 400 kOutside when it lies outside the folder.
Result<DocPlace> PlaceInDocs(const std::string& root, const Resolved& at) {
  auto real_root = RealPathIn(root);
  if (!real_root) return Fail(real_root.error());
  auto real = RealPathIn(at.abs);
  if (!real) return Fail(real.error());
  // Must come before rel is cut below: taking characters off the front is right only when real
  // begins with the root.
  if (!files::IsWithin(*real, *real_root)) return Fail(response::BadRequest(std::string(kOutside)));
  auto folder = confined::Folder::OpenServerFolder(root);
  if (!folder) return Fail(folder.error());
  // "/srv/docs" has 9 characters, so "/srv/docs/img/a.png" is cut at 10 and leaves "img/a.png".
  std::string rel = real->size() == real_root->size() ? std::string() : real->substr(real_root->size() + 1);
  // The root "/" already ends in its slash, so one character fewer goes: "/a.md" gives "a.md".
  if (*real_root == "/") rel = real->substr(1);
  return DocPlace{std::move(*folder), std::move(rel)};
}

// The page's or asset's bytes and what it is; a folder fails as a read of one does.
struct DocFile {
  std::string content;
  struct stat st {};
};

Result<DocFile> ReadDocFile(const std::string& root, const Resolved& at) {
  auto place = PlaceInDocs(root, at);
  if (!place) return Fail(place.error());
  auto st = place->folder.Stat(place->rel);
  if (!st) return Fail(st.error());
  // kInvalid is what HandleAsset turns into a 404.
  if (S_ISDIR(st->st_mode)) return Fail(Error{0, "read " + at.abs + ": " + str::ErrnoText(EISDIR), ErrorCode::kInvalid});
  auto content = place->folder.ReadFile(place->rel);
  if (!content) return Fail(content.error());
  return DocFile{std::move(*content), *st};
}

// The folder's entries by ascending byte order of their names, each as it is (a link is
// described, not followed).
Result<std::vector<confined::Entry>> ListSorted(const confined::Folder& folder) {
  auto entries = folder.List();
  if (!entries) return Fail(entries.error());
  // Names compare byte by byte, so "10-x" comes before "2-x"; chapters keep their numeric order
  // when the numbers have leading zeros.
  std::sort(entries->begin(), entries->end(),
            [](const confined::Entry& a, const confined::Entry& b) { return a.name < b.name; });
  return entries;
}

// The entries of the folder name below folder, opened without following a link; none when it
// has gone, or a link has taken its place, since it was listed.
Result<std::optional<confined::Folder>> OpenListedFolder(const confined::Folder& folder, const std::string& name) {
  // An empty optional tells the walks to pass the entry over, while an error ends the whole walk.
  auto child = folder.OpenFolder(name);
  if (child) return std::optional<confined::Folder>(std::move(*child));
  if (child.error().Is(ErrorCode::kNotFound) || child.error().Is(ErrorCode::kForbidden))
    return std::optional<confined::Folder>();
  return Fail(child.error());
}

// A symbolic link counts as a page only when it leads to a file inside the folder.
bool LinkedFileInside(const std::string& root, const Resolved& at) {
  // Every failure counts as no, so a dangling link drops out of the listing instead of failing it.
  auto place = PlaceInDocs(root, at);
  if (!place) return false;
  auto st = place->folder.Stat(place->rel);
  return st && S_ISREG(st->st_mode);
}

std::string JoinRel(const std::string& rel_dir, const std::string& name) {
  return rel_dir.empty() ? name : rel_dir + "/" + name;
}

// Goes down by recursion with one folder held open per level. A link to a folder is not S_ISDIR
// here, as entries are described and not followed, so links cannot lead the recursion in a circle.
Result<std::vector<Node>> ScanTree(const std::string& root, const confined::Folder& folder, const std::string& rel_dir) {
  auto entries = ListSorted(folder);
  if (!entries) return Fail(entries.error());
  std::vector<Node> nodes;
  for (const auto& e : *entries) {
    if (str::StartsWith(e.name, ".")) continue;
    const std::string rel = JoinRel(rel_dir, e.name);
    if (S_ISDIR(e.st.st_mode)) {
      // Left out at any depth and in any letter case.
      if (str::EqualFold(e.name, "assets")) continue;
      auto child = OpenListedFolder(folder, e.name);
      if (!child) return Fail(child.error());
      if (!*child) continue;
      auto children = ScanTree(root, **child, rel);
      if (!children) return children;
      // The title comes from the whole folder name: StripExt would cut a folder "v1.2" down to
      // "v1".
      Node node{e.name, DisplayTitle(e.name), rel, true, std::nullopt};
      if (!children->empty()) node.children = std::move(*children);
      nodes.push_back(std::move(node));
      continue;
    }
    if (!IsMarkdown(e.name)) continue;
    // Resolving the real path is needed for links alone; a plain file listed in an open folder is
    // already inside it.
    if (S_ISLNK(e.st.st_mode) && !LinkedFileInside(root, Resolved{root + "/" + rel, rel})) continue;
    nodes.push_back(Node{e.name, DisplayTitle(StripExt(e.name)), rel, false, std::nullopt});
  }
  return nodes;
}

// The docs folder held open; none when it is missing.
Result<std::optional<confined::Folder>> OpenDocsFolder(const std::string& root) {
  auto folder = confined::Folder::OpenServerFolder(root);
  if (folder) return std::optional<confined::Folder>(std::move(*folder));
  // A missing folder is no failure: the tree is then empty and the search finds nothing.
  if (folder.error().Is(ErrorCode::kNotFound)) return std::optional<confined::Folder>();
  return Fail(folder.error());
}

struct Found {
  std::string path;
  std::string title;
  // Never empty once Walk has stored the record; HandleSearch takes the front without asking.
  std::vector<Snippet> snippets;
};

// Appends matches to out in the order of the walk, which HandleSearch sorts afterwards. The first
// real read failure ends the search, and the matches so far are not answered.
Result<> Walk(const std::string& root, const confined::Folder& folder, const std::string& rel_dir,
              std::string_view query, std::vector<Found>& out) {
  auto entries = ListSorted(folder);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string rel = JoinRel(rel_dir, e.name);
    const std::string abs = root + "/" + rel;
    if (S_ISDIR(e.st.st_mode)) {
      if (str::StartsWith(e.name, ".")) continue;
      auto child = OpenListedFolder(folder, e.name);
      if (!child) return Fail(child.error());
      if (!*child) continue;
      if (auto walked = Walk(root, **child, rel, query, out); !walked) return walked;
      continue;
    }
    if (!IsMarkdown(e.name)) continue;
    // A mere starting value, as Result needs one; both branches below replace it.
    Result<std::string> content = Fail(std::string());
    if (S_ISLNK(e.st.st_mode)) {
      if (!LinkedFileInside(root, Resolved{abs, rel})) continue;
      // The text comes from the file the link leads to, while the path and the fallback title stay
      // those of the link.
      auto file = ReadDocFile(root, Resolved{abs, rel});
      content = file ? Result<std::string>(std::move(file->content)) : Fail(file.error());
    } else {
      // A plain page is read from the folder the walk holds, its path not resolved again.
      content = folder.ReadFile(e.name);
    }
    if (!content) {
      // Gone meanwhile, or a link that came to lead out of the folder: passed over.
      if (content.error().Is(ErrorCode::kNotFound) || content.error().IsHTTP()) continue;
      return Fail(content.error().message);
    }
    Found f{rel, MarkdownTitle(*content, e.name), MatchSnippets(*content, query)};
    if (f.snippets.empty()) {
      // The title may come from the file name, which the text search does not see: "01-Setup.md"
      // without a heading is found by "setup" here. Its title then serves as the one snippet, at
      // index 0.
      if (!ContainsFold(f.title, query)) continue;
      f.snippets.push_back({f.title, 0});
    }
    out.push_back(std::move(f));
  }
  return Ok();
}

void HandleTree(http::ResponseWriter& w, http::Request&) {
  const std::string root = DocsRoot();
  if (auto made = paths::EnsureDir(root); !made) return WriteFailure(w, root, made.error());
  auto folder = OpenDocsFolder(root);
  if (!folder) return WriteFailure(w, root, folder.error());
  // Starts as an empty list, so a folder that vanished after EnsureDir is answered as an empty
  // tree.
  Result<std::vector<Node>> tree = std::vector<Node>();
  if (*folder) tree = ScanTree(root, **folder, "");
  if (!tree) return WriteFailure(w, root, tree.error());
  response::WriteJSON(w, 200, record::ToJson(TreeAnswer{std::move(*tree)}));
}

void HandleContent(http::ResponseWriter& w, http::Request& r) {
  std::string requested = str::Trim(r.Query("path"));
  // ResolvePath refuses a NUL as well, but asked here first it is reported as an invalid path, not
  // as a file of the wrong type.
  if (HasNul(requested)) return response::WriteError(w, response::BadRequest(std::string(kInvalidPath)));
  // "guide" becomes "guide.md". Any dot in the last element counts as an extension, so "2.3 Intro"
  // is left as it is and refused by the next line.
  if (ExtOf(requested).empty()) requested += ".md";
  if (!IsMarkdown(requested)) return response::WriteError(w, response::BadRequest(std::string(kOnlyMarkdown)));
  const std::string root = DocsRoot();
  auto resolved = ResolvePath(root, requested);
  if (!resolved) return response::WriteError(w, resolved.error());
  auto file = ReadDocFile(root, *resolved);
  if (!file) {
    // Asked before the general failure, so that a missing page gives its own 404 text.
    if (file.error().Is(ErrorCode::kNotFound))
      return response::WriteError(w, response::NotFound(std::string(kPageMissing)));
    if (file.error().IsHTTP()) return response::WriteError(w, file.error());
    return WriteFailure(w, root, Error{0, file.error().message});
  }
  // Braced initializers run from left to right, so the title is read from the content before the
  // content is moved away. Changing the order of Page's fields would break this.
  Page page{resolved->rel, MarkdownTitle(file->content, fs::path(resolved->abs).filename().string()),
            std::move(file->content)};
  response::WriteJSON(w, 200, record::ToJson(page));
}

void HandleSearch(http::ResponseWriter& w, http::Request& r) {
  const std::string query = str::Trim(r.Query("q"));
  if (HasNul(query)) return response::WriteError(w, response::BadRequest(std::string(kInvalidQuery)));
  std::vector<Found> found;
  // An empty query opens no folder and is answered with no results and a total of 0.
  if (!query.empty()) {
    const std::string root = DocsRoot();
    auto folder = OpenDocsFolder(root);
    if (!folder) return WriteFailure(w, root, folder.error());
    if (*folder)
      if (auto walked = Walk(root, **folder, "", query, found); !walked) return WriteFailure(w, root, walked.error());
  }
  // The walk's order is not path order. It visits folder "a" before the file "a-b.md", giving
  // "a/x.md" first, yet "-" sorts before "/", so by path "a-b.md" leads.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.path < b.path; });
  SearchAnswer answer;
  for (const auto& f : found) {
    Hit hit{f.path, f.title, f.snippets.front().text, static_cast<int64_t>(f.snippets.size()), {}};
    for (const auto& s : f.snippets) hit.snippets.push_back({s.text, s.index});
    answer.results.push_back(std::move(hit));
  }
  answer.total = static_cast<int64_t>(found.size());
  response::WriteJSON(w, 200, record::ToJson(answer));
}

void HandleAsset(http::ResponseWriter& w, http::Request& r) {
  const std::string root = DocsRoot();
  // The route takes any file of the docs folder, not only those below a folder named "assets"; an
  // empty path fails in ResolvePath with 400.
  auto resolved = ResolvePath(root, r.Param("*"));
  if (!resolved) return response::WriteError(w, resolved.error());
  auto file = ReadDocFile(root, *resolved);
  if (!file) {
    const Error& e = file.error();
    if (e.IsHTTP()) return response::WriteError(w, e);
    // A folder, or anything but a plain file, is no asset.
    if (e.Is(ErrorCode::kNotFound) || e.Is(ErrorCode::kInvalid))
      return response::WriteError(w, response::NotFound(std::string(kAssetMissing)));
    return WriteFailure(w, root, Error{0, e.message});
  }
  const struct stat& st = file->st;
  // The headers must be set before ServeContent sends the answer.
  http::SetServeHeaders(w, root, resolved->rel);
  http::ServeContent(w, r, resolved->abs, Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), file->content);
}

}  // namespace

std::string DisplayTitle(std::string_view name) {
  std::u32string cps = Decode(str::TrimView(name));
  // Only a name that begins with a digit loses anything: "01-Intro" stops at 2, the separators
  // take it to 3, and "Intro" is left. "-Intro" stays whole.
  size_t i = 0;
  while (i < cps.size() && cps[i] >= U'0' && cps[i] <= U'9') ++i;
  if (i > 0) {
    // Numbering such as "2.3 " or "01-02_" is dropped whole.
    auto separator = [](char32_t c) {
      return c == U'-' || c == U'_' || c == U'.' || c == U'、' || c == U' ' || (c >= U'0' && c <= U'9');
    };
    while (i < cps.size() && separator(cps[i])) ++i;
  }
  std::u32string rest = cps.substr(i);
  // A name of digits and separators alone would leave no title, so it is returned as given,
  // untrimmed.
  if (rest.empty()) return std::string(name);
  return Encode(rest);
}

std::string MarkdownTitle(std::string_view content, std::string_view filename) {
  for (const auto& line : str::Split(content, "\n")) {
    std::string_view t = str::TrimView(line);
    // Deeper headings do not match, since "## Part" has "#" and not a blank in second place.
    if (!str::StartsWith(t, "# ")) continue;
    std::string_view title = str::TrimView(t.substr(2));
    if (!title.empty()) return std::string(title);
  }
  return DisplayTitle(StripExt(filename));
}

std::vector<Snippet> MatchSnippets(std::string_view page, std::string_view query) {
  std::vector<Snippet> out;
  const std::u32string text = Decode(page);
  const std::u32string lower = Lower(text);
  const std::u32string q = Lower(Decode(query));
  // An empty query would match at every position without moving i forward, so the loop below would
  // never end.
  if (q.empty() || q.size() > text.size()) return out;
  int64_t utf16_pos = 0;  // UTF-16 units before position i
  size_t i = 0;
  // A code point above U+FFFF takes two units in UTF-16, which is how JavaScript indexes strings.
  auto units = [](char32_t c) { return c > 0xFFFF ? 2 : 1; };
  while (i + q.size() <= text.size()) {
    if (lower.compare(i, q.size(), q) != 0) {
      // Measured on the original text, not the lowered one, because the index refers to the page
      // as it is. In "😀ab" the "b" is code point 2 but unit 3.
      utf16_pos += units(text[i]);
      ++i;
      continue;
    }
    // Guards the unsigned subtraction: a match at 100 starts its snippet at 55, one at 10 starts
    // it at 0 where 10 - 45 would wrap around.
    size_t from = i >= kBefore ? i - kBefore : 0;
    size_t to = std::min(text.size(), i + q.size() + kAfter);
    std::string snippet = Encode(std::u32string_view(text).substr(from, to - from));
    // Working on bytes is fine here, since a line feed byte never occurs inside a longer UTF-8
    // sequence.
    std::replace(snippet.begin(), snippet.end(), '\n', ' ');
    // The index is that of the match in the page, not in the snippet.
    out.push_back({str::Trim(snippet), utf16_pos});
    for (size_t k = 0; k < q.size(); ++k) utf16_pos += units(text[i + k]);
    // Going on behind the match keeps matches apart: "aa" in "aaaa" is found at 0 and 2, not at 1.
    i += q.size();
  }
  return out;
}

Result<Resolved> ResolvePath(const std::string& root, std::string_view requested) {
  if (HasNul(requested)) return Fail(response::BadRequest(std::string(kInvalidPath)));
  std::string p(requested);
  // Done before cleaning, so that "..\\x" is recognized as climbing out.
  std::replace(p.begin(), p.end(), '\\', '/');
  // A leading slash means the docs folder, not the machine's root: "/guide.md" is "guide.md".
  size_t lead = p.find_first_not_of('/');
  p = lead == std::string::npos ? std::string() : p.substr(lead);
  const std::string rel = CleanRel(p);
  // Also reached by paths that cancel themselves out, such as "a/..".
  if (rel == ".") return Fail(response::BadRequest(std::string(kEmptyPath)));
  // CleanRel leaves ".." at the front only, so these two tests cover every path that climbs; a
  // name like "..a" still passes.
  if (rel == ".." || str::StartsWith(rel, "../")) return Fail(response::BadRequest(std::string(kOutside)));
  const std::string abs = (fs::path(root) / rel).lexically_normal().string();
  // The first test looks at the text, the second follows links, which the text cannot show.
  if (!Within(root, abs) || !StaysInside(root, abs)) return Fail(response::BadRequest(std::string(kOutside)));
  // abs still holds links unresolved, so rel stays the path that was asked for; ReadDocFile
  // resolves it anew.
  return Resolved{abs, rel};
}

void Register(contract::Group g, const contract::ModuleContext&) {
  using contract::Access;
  g.Get("/tree", Access::kOpen, HandleTree)
      .Does("Tree", "The help pages' table of contents")
      .Answers<TreeAnswer>();
  g.Get("/content", Access::kOpen, HandleContent)
      .Does("Content", "One help page, as Markdown")
      .Answers<Page>()
      .Fails(404, "No help page of that path")
      .Query({"path", "string", true, "the page's path under the help folder; \".md\" is added when it has no extension"});
  g.Get("/search", Access::kOpen, HandleSearch)
      .Does("Search", "The help pages holding a text, with snippets")
      .Answers<SearchAnswer>()
      .Query({"q", "string", false, "the text to find, letter case ignored; empty finds nothing"});
  // The part under the star reaches HandleAsset as Param("*").
  g.Get("/assets/*", Access::kOpen, HandleAsset)
      .Does("Asset", "An image or other file the help pages show, by its path under the help folder")
      .AnswersOther("application/octet-stream", "the file, its type from its name");
}

}  // namespace orv::docs
