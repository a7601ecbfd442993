#include "modules/agent/mount/mount.h"

#include "modules/agent/channel/channel.h"
#include "modules/agent/channelshare/channelshare.h"
#include "modules/agent/feishu/feishu.h"
#include "modules/agent/knowledge/knowledge.h"
#include "modules/agent/md2word/md2word.h"
#include "modules/agent/mcp/mcp.h"
#include "modules/agent/meeting/meeting.h"
#include "modules/agent/memory/memory.h"
#include "modules/agent/newapi/newapi.h"
#include "modules/agent/provider/provider.h"
#include "modules/agent/qq/qq.h"
#include "modules/agent/recharge/recharge.h"
#include "modules/agent/role/role.h"
#include "modules/agent/kit/registry.h"
#include "modules/agent/runtime/acp/turns/runtime.h"
#include "modules/agent/runtime/routes.h"
#include "modules/agent/runtime/zede/runtime.h"
#include "modules/agent/runtime/zede/tools/builtin.h"
#include "modules/agent/session/session.h"
#include "modules/agent/share/share.h"
#include "modules/agent/skill/skill.h"
#include "modules/agent/skillmarket/skillmarket.h"
#include "modules/agent/task/task.h"
#include "modules/agent/voice/voice.h"
#include "modules/agent/wecom/wecom.h"
#include "modules/agent/wecomapi/wecomapi.h"
#include "modules/agent/weixin/weixin.h"
#include "modules/agent/workspace/workspace.h"

namespace orv::agent {

void Register(::orv::contract::Group root, const ::orv::contract::ModuleContext& ctx) {
  // Every agent module mounts on this one group, in this order: runtimes, roles, providers,
  // sessions, the file-share link, skills, tasks, MCP servers, workspace, voice, knowledge,
  // market, memory, channels, Feishu, gateway, recharge, Word export. Each takes its OpenAPI
  // tag "agent-<module>" through group.Sub("", "agent-<module>"). The channel managers are
  // created before the group and the task dispatcher is started after it.
  auto group = root.Sub("/api/agent", "agent");
  // The desktop is one user's: an agent reaches only its own user's shared channels.
  channelshare::Configure(ctx, true);
  ctx.Service<kit::RuntimeRegistry>().SetBuiltinFactory([&ctx] { return zede::NewBuiltinRuntime(ctx); });
  ctx.Service<kit::RuntimeRegistry>().SetExternalFactory([&ctx](const acp::Profile& p) { return acp::NewRuntime(ctx, p); });
  // No agent process outlives the server.
  group.AddLifecycle({.name = "agent.acp-agents", .stop = [&ctx] { ctx.Service<kit::RuntimeRegistry>().CloseAgents(); }});
  runtime::Register(group.Sub("", "agent-runtimes"), ctx);
  zede::tools::RegisterTools(ctx);
  role::Register(group.Sub("", "agent-roles"), ctx);
  provider::Register(group.Sub("", "agent-providers"), ctx);
  session::Register(group.Sub("", "agent-sessions"), ctx);
  meeting::Register(group.Sub("", "agent-sessions"), ctx);
  share::Register(group.Sub("", "agent-share"), ctx);
  skill::Register(group.Sub("", "agent-skills"), ctx);
  task::Register(group.Sub("", "agent-tasks"), ctx);
  mcp::Register(group.Sub("", "agent-mcp-servers"), ctx);
  workspace::Register(group.Sub("", "agent-workspace"), ctx);
  voice::Register(group.Sub("", "agent-voice"), ctx);
  knowledge::Register(group.Sub("", "agent-knowledge"), ctx);
  skillmarket::Register(group.Sub("", "agent-market"), ctx);
  memory::Register(group.Sub("", "agent-memory"), ctx);
  channel::Register(group.Sub("", "agent-channels"), ctx);
  channelshare::Register(ctx);
  qq::Register(group.Sub("", "agent-channels"), ctx);
  wecom::Register(group.Sub("", "agent-channels"), ctx);
  wecomapi::Register(ctx);
  weixin::Register(group.Sub("", "agent-channels"), ctx);
  feishu::Register(group.Sub("", "agent-channels"), ctx);
  newapi::Register(group.Sub("", "agent-newapi"), ctx);
  recharge::Register(group.Sub("", "agent-recharge"), ctx);
  md2word::Register(group.Sub("", "agent-md2word"), ctx);
  task::AddDispatcher(group, ctx);
}

}  // namespace orv::agent
