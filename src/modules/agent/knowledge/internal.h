#pragma once
// What the route files of the module share: the root a request works on and the checks that
// come with it, the signed-in step and small file writes.
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/contract/routes.h"
#include "modules/agent/knowledge/knowledge.h"
#include "platform/core/result.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"

namespace orv::agent::knowledge {

inline constexpr std::string_view kFolderRefused = "知识库文件夹未授权";

// The inputs a route reads its role and folder ids from besides the query: a JSON body or a
// form (URL-encoded or multipart).
class RequestInputs {
 public:
  // The body decoded as a JSON object; any other body counts as an empty object.
  static RequestInputs FromJson(const http::Request& r);
  // The body read as a form, parts beyond max_memory bytes spilled to temporary files. A body
  // that is no form has no values.
  static RequestInputs FromForm(const http::Request& r, size_t max_memory);

  const Json& Body() const { return body_; }
  std::string BodyText(std::string_view key) const;  // a text member, else empty
  std::string FormValue(const std::string& key) const;
  const http::MultipartForm* Multipart() const { return multipart_.get(); }

  // The first non-blank of the body's, the query's and the form's value.
  std::string RoleId(const http::Request& r) const;
  std::string FolderId(const http::Request& r) const;

 private:
  Json body_ = Json::object();
  std::shared_ptr<http::MultipartForm> multipart_;
  std::string urlencoded_;
};

enum class Intent { kRead, kWrite };

struct RequestRoot {
  std::string path;                // absolute
  bool registered_folder = false;  // a user's own folder of the machine: nothing is made in it unasked
  bool editable_role = false;      // a role's root the user may change
};

// The root a signed-in request works on: the role root of its role id, else the registered
// folder of its folder id, else the user's own root. A folder id of no folder of the user
// answers 403; a role id must be well formed (400) and name a role the user may use (404, as a
// missing one); writing under a role's root needs the right to change the role (403).
Result<RequestRoot> RootOfRequest(const ::orv::contract::ModuleContext& ctx, const http::Request& r,
                                  const identity::User& user, const RequestInputs& in, Intent intent);

// The registered folder of that id when it is the user's.
Result<std::optional<model::KnowledgeFolder>> OwnFolder(db::Executor& ex, std::string_view folder_id, int64_t user_id);

// Whether the user's memory file is there (a link there is no file).
bool UserMemoryExists(int64_t user_id);

// Every signed-in route first makes sure the memory file of a user with personal memory exists.
template <class F>
auto SignedIn(F fn) {
  return [fn](const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User& user) -> Result<Json> {
    if (user.personal_memory_enabled) {
      if (auto made = EnsureUserMemory(user.id); !made) return Fail(made.error());
    }
    return fn(ctx, r, user);
  };
}

// The same for a read, which makes nothing when it is refused: the memory file is made once the
// read passed its checks, and the read is answered again when it made it, so that a listing
// shows it.
template <class F>
auto SignedInRead(F fn) {
  return [fn](const ::orv::contract::ModuleContext& ctx, http::Request& r, const identity::User& user) -> Result<Json> {
    if (!user.personal_memory_enabled || UserMemoryExists(user.id)) return fn(ctx, r, user);
    auto answer = fn(ctx, r, user);
    if (!answer) return answer;
    if (auto made = EnsureUserMemory(user.id); !made) return Fail(made.error());
    return fn(ctx, r, user);
  };
}

void MountFileRoutes(::orv::contract::Group& g);     // files.cpp
void MountAccountRoutes(::orv::contract::Group& g);  // account.cpp: registered folders, memory switch
void MountServeRoute(::orv::contract::Group& g);     // serve.cpp

}  // namespace orv::agent::knowledge
