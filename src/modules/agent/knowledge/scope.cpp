// The root a request works on and who may read or write it.
#include <cmath>
#include <optional>

#include "common/auth/request.h"
#include "common/response/response.h"
#include "modules/agent/knowledge/internal.h"
#include "modules/agent/role/role.h"
#include "modules/agent/workspace/pathrule.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"

namespace orv::agent::knowledge {

namespace {

// A folder id from JSON: a text trimmed, a positive whole number in decimal; blank otherwise.
std::string Identifier(const Json& v) {
  // Text is passed on without checking that it is a number. "abc" is therefore not blank:
  // PositiveId turns it down later and RootOfRequest answers 403 instead of ignoring it.
  if (v.is_string()) return str::Trim(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const auto n = v.get<int64_t>();
    return n > 0 ? std::to_string(n) : std::string();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 12.0 gives "12", while 12.5 falls through to blank. The upper bound lies just below 2^63
    // (about 9.22e18), so the cast cannot overflow.
    if (d > 0 && d < 9.2e18 && d == std::trunc(d)) return std::to_string(static_cast<int64_t>(d));
  }
  return "";
}

// The order of the list is the priority, and the winner is returned trimmed.
std::string FirstNonBlank(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    std::string t = str::Trim(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::optional<int64_t> PositiveId(std::string_view text) {
  // Eighteen digits reach at most 999999999999999999, which fits in int64_t, so the loop needs no
  // overflow check. "42" runs 0, 4, 42 and "007" gives 7; "+5", "1 2" and "0" give nothing.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

}  // namespace

RequestInputs RequestInputs::FromJson(const http::Request& r) {
  RequestInputs in;
  auto parsed = auth::ParseBody(r);
  // Anything but an object is dropped and body_ keeps its empty object, which the lookups by key
  // rely on.
  if (parsed && parsed->is_object()) in.body_ = std::move(*parsed);
  return in;
}

RequestInputs RequestInputs::FromForm(const http::Request& r, size_t max_memory) {
  RequestInputs in;
  const auto type = http::ParseMediaType(r.Header("Content-Type"));
  if (!type) return in;
  if (type->type == "multipart/form-data") {
    auto form = http::ParseMultipart(r, max_memory);
    // A form that fails to parse leaves multipart_ null, so its fields read as blank and
    // Multipart() answers null.
    if (form) in.multipart_ = std::move(*form);
  } else if (type->type == "application/x-www-form-urlencoded") {
    in.urlencoded_ = r.body;
  }
  return in;
}

std::string RequestInputs::BodyText(std::string_view key) const {
  auto it = body_.find(key);
  return it != body_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string RequestInputs::FormValue(const std::string& key) const {
  if (multipart_) return multipart_->Value(key);
  if (urlencoded_.empty()) return "";
  // A URL-encoded form is read exactly like a query string.
  http::Request form;
  form.raw_query = urlencoded_;
  return form.Query(key);
}

std::string RequestInputs::RoleId(const http::Request& r) const {
  // A numeric role_id in the body counts as blank, because BodyText takes text alone. FolderId
  // accepts numbers through Identifier.
  return FirstNonBlank({BodyText("role_id"), r.Query("role_id"), FormValue("role_id")});
}

std::string RequestInputs::FolderId(const http::Request& r) const {
  auto it = body_.find("folder_id");
  return FirstNonBlank(
      {it != body_.end() ? Identifier(*it) : std::string(), r.Query("folder_id"), FormValue("folder_id")});
}

Result<std::optional<model::KnowledgeFolder>> OwnFolder(db::Executor& ex, std::string_view folder_id, int64_t user_id) {
  const auto id = PositiveId(folder_id);
  // A malformed id is an empty success, the same answer as for an id without a row. Failure is
  // kept for the query itself.
  if (!id) return std::optional<model::KnowledgeFolder>{};
  return db::Query(ex, model::KnowledgeFolderModel())
      .Where("id = ? AND user_id = ?", {db::V(*id), db::V(user_id)})
      .Take();
}

Result<RequestRoot> RootOfRequest(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                  const identity::User& user, const RequestInputs& in, Intent intent) {
  const std::string folder_id = in.FolderId(r);
  std::optional<model::KnowledgeFolder> folder;
  // The folder is checked even when a role id is given and will decide the root, so a bad folder
  // id refuses the request whatever the role.
  if (!folder_id.empty()) {
    auto found = OwnFolder(*ctx.db, folder_id, user.id);
    if (!found) return Fail(found.error());
    if (!*found) return Fail(response::Forbidden(std::string(kFolderRefused)));
    folder = std::move(**found);
  }
  const std::string role_id = in.RoleId(r);
  if (!role_id.empty()) {
    if (auto ok = role::CheckRoleId(role_id); !ok) return Fail(ok.error());
    auto role = role::FindUsableRole(*ctx.db, user.id, role_id);
    if (!role) return Fail(role.error());
    if (!*role) return Fail(response::NotFound("角色不存在"));
    const bool editable = role::CanEditRole(**role, user);
    // A read of a role the user may not change still passes, and editable_role then tells the
    // caller false.
    if (intent == Intent::kWrite && !editable) return Fail(response::Forbidden("无权修改此角色的知识库"));
    return RequestRoot{.path = RoleRoot(role_id), .editable_role = editable};
  }
  // The role branch has already returned, so the folder counts when no role id was given. The
  // second value sets registered_folder.
  if (folder) return RequestRoot{workspace::AbsClean(folder->path), true};
  // With neither id given, both flags stay false.
  return RequestRoot{UserRoot(user.id)};
}

}  // namespace orv::agent::knowledge
