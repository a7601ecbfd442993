#pragma once
// What the group turns need of the workspace module, which builds on this module and so
// cannot be called from here: the workspace module installs these functions when it mounts.
// Until then the folder lines read empty and granting access reports that it cannot.
#include <functional>
#include <mutex>
#include <string>

#include "modules/agent/model/session.h"
#include "platform/core/result.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

struct GroupWorkspaceFunctions {
  // The absolute workspace folder of a session.
  std::function<std::string(const model::Session& session)> root;
  // The folders added to a session: a JSON array of {"name", "path", ...}.
  std::function<Json(const std::string& session_id)> added_folders;
  // Lets a member's flow session reach the group's workspace and the group's added folders.
  std::function<Result<>(const std::string& member_session_id, const std::string& group_session_id)> sync_access;
};

// The process-wide functions (a service of the module context).
class GroupWorkspaceSlot {
 public:
  void Set(GroupWorkspaceFunctions functions) {
    std::lock_guard lock(mu_);
    functions_ = std::move(functions);
  }
  GroupWorkspaceFunctions Get() const {
    std::lock_guard lock(mu_);
    return functions_;
  }

 private:
  mutable std::mutex mu_;
  GroupWorkspaceFunctions functions_;
};

}  // namespace orv::agent::session
