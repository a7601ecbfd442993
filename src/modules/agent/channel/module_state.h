#pragma once
// What the channel handlers share: the module's state, built once by Register, and the checks
// and answers more than one route file uses.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/contract/context.h"
#include "common/secret/secret.h"
#include "modules/agent/channel/adapter.h"
#include "modules/agent/channel/lifecycle.h"
#include "modules/agent/model/channel.h"
#include "modules/agent/model/role.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::channel {

class FeishuInstaller;

// Borrows the module context.
struct Module {
  const ::orv::contract::ModuleContext& ctx;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<Lifecycle> lifecycle;
  std::unique_ptr<FeishuInstaller> installer;

  secret::KeyCache& Keys() const { return ctx.Service<secret::KeyCache>(); }
  db::Database& DB() const { return *ctx.db; }
};

// The role a channel may speak as: a blank id is none; otherwise one the owner may use (another
// user's personal role is as missing as no role).
Result<std::optional<model::Role>> UsableRole(const Module& m, int64_t user_id, std::string_view role_id);
// 404 "关联的角色不存在" for a role id the owner may not use.
Result<> ValidateRole(const Module& m, int64_t user_id, std::string_view role_id);
// A channel as the routes answer it: credentials masked, its role's name, its connection state.
Result<Json> ChannelResponse(const Module& m, const model::Channel& c);

}  // namespace orv::agent::channel
