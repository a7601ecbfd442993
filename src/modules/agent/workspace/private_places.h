#pragma once
// The server's own places, which no path named by a client or a model reaches, whatever folder
// a session or the knowledge base was given (an added "/" included): the settings folder with
// the keys, the database and its journal files, the Feishu token caches, and the workspaces,
// knowledge roots and memory attachments of other users. The path rule refuses them with its
// own text; walks over a folder skip them.
//
//   PrivatePlaces places(ctx, user_id);
//   if (places.Covers(abs)) return Fail(std::string(kNotAuthorized), ErrorCode::kForbidden);
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/context.h"

namespace orv::agent::workspace {

class PrivatePlaces {
 public:
  // The places as seen by user_id: that user's own workspaces, knowledge root, the roots of
  // the roles the user may use and the user's memory attachments stay reachable.
  PrivatePlaces(const ::orv::contract::ModuleContext& ctx, int64_t user_id);

  // A workspace folder (by its absolute path) that counts as the user's own without asking
  // the database: the workspace of the session at hand.
  void AllowWorkspace(const std::string& abs_workspace);

  // Whether the absolute path is one of the places or lies in one, by its text and once more
  // with every link followed. A path whose links cannot be followed counts as covered.
  bool Covers(const std::string& abs_path) const;

 private:
  enum class Owned { kWorkspace, kRole };

  bool CoversForm(const std::string& path) const;
  bool OwnWorkspace(const std::string& name) const;
  bool UsableRole(const std::string& role_id) const;
  bool Asked(Owned kind, const std::string& name) const;

  db::DB db_;
  int64_t user_id_;
  std::vector<std::string> folders_;  // refused whole
  std::vector<std::string> files_;    // refused one by one
  // Each of these by its text and, when links make it another, as they lead.
  std::vector<std::string> workspaces_;
  std::vector<std::string> knowledge_;
  std::vector<std::string> memories_;
  std::vector<std::string> own_workspaces_;  // folder names
  mutable std::map<std::pair<Owned, std::string>, bool> answers_;
};

// The user who owns the session; 0 when there is no such session.
int64_t SessionOwner(const ::orv::contract::ModuleContext& ctx, const std::string& session_id);

}  // namespace orv::agent::workspace
