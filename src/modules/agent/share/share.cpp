/*
 * Turns a request body into a link by string work in a fixed order: clean, split, escape, then
 * join. Create escapes the file path first because both kinds of link end in it, and then lets the
 * mode choose the route. A knowledge-base link carries role and user in its query, while a
 * workspace link carries the session as a path segment. An empty string from the cleaning
 * functions means refused, and Create turns it into a bad-request answer.
 */
#include "modules/agent/share/share.h"

#include <vector>

#include "common/auth/request.h"
#include "common/handler/body.h"
#include "common/record/json_text.h"
#include "common/response/response.h"
#include "platform/core/strings.h"
#include "platform/db/record.h"
#include "platform/json/json.h"

namespace orv::agent::share {

// Create reads an empty field as not given. The path is needed in both modes, the session only for
// a workspace file, and the role and user may be missing.
struct ShareBody {
  std::string file_path;
  std::string mode;
  std::string session_id;
  std::string role_id;
  std::string user_id;
};
// Boost.Describe sees only the members listed here, so a new field must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(ShareBody, (), (file_path, mode, session_id, role_id, user_id))

const db::RecordFields<ShareBody>& Fields(const ShareBody*) {
  // Built on the first call and shared afterwards; the unnamed pointer parameter serves only to
  // pick the overload by type.
  static const db::RecordFields<ShareBody> f = {
      {&ShareBody::file_path, {.doc = "the file, relative to the workspace or the knowledge folder", .required = true}},
      {&ShareBody::mode,
       {.doc = "\"knowledge-base\" for a knowledge-base file; anything else for a workspace file",
        .values = {"knowledge-base"},
        .open_values = true}},
      {&ShareBody::session_id, {.doc = "the session of a workspace file"}},
      {&ShareBody::role_id, {.doc = "the role folder of a knowledge-base file, passed on unchanged"}},
      {&ShareBody::user_id, {.doc = "the user folder of a knowledge-base file, passed on unchanged"}},
  };
  return f;
}

struct ShareAnswer {
  std::string share_url;
};
BOOST_DESCRIBE_STRUCT(ShareAnswer, (), (share_url))

const db::RecordFields<ShareAnswer>& Fields(const ShareAnswer*) {
  static const db::RecordFields<ShareAnswer> f = {
      {&ShareAnswer::share_url, {.doc = "a path under /api/agent/ without scheme or host"}},
  };
  return f;
}

namespace {

using ::orv::contract::Access;
using ::orv::contract::ModuleContext;

constexpr std::string_view kHex = "0123456789ABCDEF";

// Spelled out for ASCII, so no locale matters and the bytes of a multi-byte UTF-8 character are
// all escaped.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The byte must be unsigned: a negative char would shift to an index outside kHex. 0xE6 gives 14
// and 6, written "%E6".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A path segment keeps the unreserved characters and those of ":@&=+$".
std::string SegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "/" is not in this set and would become "%2F", which is why EscapePath splits before it
    // calls this. "?", "#" and "%" are escaped too, so a file name cannot end the path early.
    if (IsAlnum(c) || std::string_view("-_.~:@&=+$").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

// A query key or value: the unreserved characters kept, a space as "+".
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "&", "=" and "+" are escaped here, unlike in a path segment: "a&b" becomes "a%26b", and a
    // literal plus becomes "%2B", distinct from a space.
    if (IsAlnum(c) || std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      AppendEscaped(out, c);
  }
  return out;
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

Result<Json> Create(const ModuleContext&, http::Request& r) {
  ShareBody body;
  // A body that does not parse leaves every field empty and so ends in the path refusal below.
  if (auto parsed = auth::ParseBody(r)) handler::DecodeLoose(*parsed, body);
  const std::string path = EscapePath(body.file_path);
  if (path.empty()) return Fail(response::BadRequest("文件路径不能为空"));
  if (body.mode == "knowledge-base") {
    std::string query;
    // The pairs hold pointers so that the strings are not copied. Role "r 1" with no user gives
    // "role_id=r+1".
    for (const auto& [key, value] : {std::pair{"role_id", &body.role_id}, std::pair{"user_id", &body.user_id}}) {
      if (value->empty()) continue;
      if (!query.empty()) query += '&';
      query += QueryEscape(key) + "=" + QueryEscape(*value);
    }
    std::string link = "/api/agent/knowledge-base/files/" + path;
    if (!query.empty()) link += "?" + query;
    return record::ToJson(ShareAnswer{std::move(link)});
  }
  // Cleaned as a name, so a session ID with a separator inside, such as "a/b", is refused instead
  // of adding path elements.
  const std::string session = CleanName(body.session_id);
  if (session.empty()) return Fail(response::BadRequest("会话 ID 不能为空"));
  return record::ToJson(ShareAnswer{"/api/agent/sessions/" + SegmentEscape(session) + "/workspace/files/" + path});
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string cleaned(StripSlashes(str::TrimView(path)));
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  // ".." is looked for as plain text, not as a whole element, so a name like "a..b" is refused
  // too.
  if (cleaned.empty() || cleaned.find("..") != std::string::npos || cleaned.find('\0') != std::string::npos)
    return "";
  return cleaned;
}

std::string CleanName(std::string_view name) {
  std::string_view cleaned = StripSlashes(str::TrimView(name));
  // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would stop
  // before it.
  if (cleaned.empty() || cleaned.find("..") != std::string_view::npos ||
      cleaned.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "";
  return std::string(cleaned);
}

// Cleaning comes first because its checks need the raw characters. " /docs\a b.txt" is cleaned to
// "docs/a b.txt" and comes out as "docs/a%20b.txt".
std::string EscapePath(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  if (cleaned.empty()) return "";
  std::vector<std::string> pieces = str::Split(cleaned, "/");
  for (auto& piece : pieces) piece = SegmentEscape(piece);
  return str::Join(pieces, "/");
}

// The refusal text given to the route is the one Create answers for an empty path; change the two
// together.
void Register(::orv::contract::Group group, const ModuleContext&) {
  // Open: the link grants nothing, the serving routes check who asks.
  group.Post("/file/share", Access::kOpen, Create)
      .Does("Create", "A share link to a file of a session's workspace")
      .Takes<ShareBody>().RefusesBodyWith("文件路径不能为空", /*for_wrong_types=*/false).Answers<ShareAnswer>();
}

}  // namespace orv::agent::share
