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
#include "modules/agent/kit/run_slots.h"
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
#include "modules/base/login/login.h"
#include "modules/base/user/user.h"
#include "platform/core/logf.h"

namespace orv::agent {

namespace {

// How long the server's stop waits for the runs it ended to return.
constexpr std::chrono::seconds kRunsEndWait{3};

// What a deleted or disabled account leaves once its runs ended: the external agents of its
// sessions (a run that was binding one closes it itself), and a deleted user's scheduled tasks.
void EndWorkOfUser(const ::orv::contract::ModuleContext& ctx, int64_t user_id, bool deleted) {
  // An ended run tells its agent to cancel before the agent is closed under it.
  if (!ctx.Service<kit::SessionRunSlots>().WaitRunsOfUser(user_id, kRunsEndWait))
    log::Errorf("runs of user {} still going {}s after they were ended", user_id, kRunsEndWait.count());
  auto sessions = ctx.db->Query("SELECT session_id FROM agent_sessions WHERE user_id = ?", {db::V(user_id)});
  if (!sessions) log::Errorf("the sessions of user {} were not read: {}", user_id, sessions.error().Text());
  auto& runtimes = ctx.Service<kit::RuntimeRegistry>();
  for (const auto& row : sessions.value_or(std::vector<db::Row>{})) {
    if (deleted) runtimes.CloseSession(row.Text("session_id"));
    else runtimes.CloseAgent(row.Text("session_id"));
  }
  if (!deleted) return;
  if (auto removed = task::RemoveTasksOfUser(ctx.db, user_id); !removed)
    log::Errorf("the scheduled tasks of deleted user {} were not removed: {}", user_id, removed.error().Text());
}

// An account disabled before this start runs nothing either, whatever starts the run (a chat
// bot, a Feishu message, a scheduled task) until it is enabled again.
Result<> HoldDisabledAccounts(const ::orv::contract::ModuleContext& ctx) {
  auto disabled = ctx.db->Query("SELECT id FROM users WHERE is_active = 0");
  if (!disabled) return Fail(disabled.error());
  auto& slots = ctx.Service<kit::SessionRunSlots>();
  for (const auto& row : *disabled) slots.EndRunsOfUser(row.Int("id"));
  return Ok();
}

// Every run ends with its owner: the server's stop, a deleted or disabled account and a
// sign-out end theirs (a wait for an answer taken as refused). Declared after the agent processes, so the
// runs end before the agents close under them.
void EndRunsWithTheirOwners(::orv::contract::Group& group, const ::orv::contract::ModuleContext& ctx) {
  group.AddLifecycle({.name = "agent.runs",
                      .start = [&ctx] { return HoldDisabledAccounts(ctx); },
                      .stop = [&ctx] {
                        if (!ctx.Service<kit::SessionRunSlots>().EndAll(kRunsEndWait))
                          log::Errorf("agent runs still going {}s after the stop ended them", kRunsEndWait.count());
                      }});
  auto& account = ctx.Service<base::user::AccountEndHooks>();
  account.end_runs_of_user = [&ctx](int64_t user_id) {
    return ctx.Service<kit::SessionRunSlots>().BeginEndingRunsOfUser(user_id);
  };
  account.end_work_of_user = [&ctx](int64_t user_id, bool deleted) { EndWorkOfUser(ctx, user_id, deleted); };
  account.resume_user = [&ctx](int64_t user_id) { ctx.Service<kit::SessionRunSlots>().ResumeUser(user_id); };
  ctx.Service<base::login::SignInHooks>().end_sign_in_runs = [&ctx](int64_t user_id, int64_t generation) {
    ctx.Service<kit::SessionRunSlots>().EndRunsOfSignIns(user_id, generation);
  };
}

}  // namespace

void Register(::orv::contract::Group root, const ::orv::contract::ModuleContext& ctx) {
  // Every agent module mounts on this one group, in this order: runtimes, roles, providers,
  // sessions, the file-share link, skills, tasks, MCP servers, workspace, voice, knowledge,
  // market, memory, channels, Feishu, gateway, recharge, Word export. Each takes its OpenAPI
  // tag "agent-<module>" through group.Sub("", "agent-<module>"). The channel managers are
  // created before the group and the task dispatcher is started after it.
  auto group = root.Sub("/api/agent", {"agent"});
  // The desktop is one user's: an agent reaches only its own user's shared channels.
  channelshare::Configure(ctx, true);
  ctx.Service<kit::RuntimeRegistry>().SetBuiltinFactory([&ctx] { return zede::NewBuiltinRuntime(ctx); });
  ctx.Service<kit::RuntimeRegistry>().SetExternalFactory([&ctx](const acp::Profile& p) { return acp::NewRuntime(ctx, p); });
  // No agent process outlives the server.
  group.AddLifecycle({.name = "agent.acp-agents", .stop = [&ctx] { ctx.Service<kit::RuntimeRegistry>().CloseAgents(); }});
  EndRunsWithTheirOwners(group, ctx);
  runtime::Register(group.Sub("", {"agent-runtimes", "The agent runtimes (built-in and external coding agents) and each user's choices among them"}), ctx);
  zede::tools::RegisterTools(ctx);
  role::Register(group.Sub("", {"agent-roles", "Agent roles: named agents with their prompt, runtime, model and tools"}), ctx);
  provider::Register(group.Sub("", {"agent-providers", "Model providers and their models, configured by administrators"}), ctx);
  const ::orv::contract::Tag sessions{"agent-sessions", "Sessions: chats with an agent or a group of roles, their messages, runs, events and meetings"};
  session::Register(group.Sub("", sessions), ctx);
  meeting::Register(group.Sub("", sessions), ctx);
  share::Register(group.Sub("", {"agent-share", "Share links to a session's files"}), ctx);
  skill::Register(group.Sub("", {"agent-skills", "The skills library shared by every user"}), ctx);
  task::Register(group.Sub("", {"agent-tasks", "Scheduled agent tasks: turns of a session that run when they fall due"}), ctx);
  mcp::Register(group.Sub("", {"agent-mcp-servers", "MCP servers whose tools the agents may call"}), ctx);
  workspace::Register(group.Sub("", {"agent-workspace", "A session's workspace: its files and the folders added to it"}), ctx);
  voice::Register(group.Sub("", {"agent-voice", "Reading answers aloud and recognising speech"}), ctx);
  knowledge::Register(group.Sub("", {"agent-knowledge", "Knowledge folders of each user and role, and their files"}), ctx);
  skillmarket::Register(group.Sub("", {"agent-market", "The skill market: browse and install skills"}), ctx);
  memory::Register(group.Sub("", {"agent-memory", "The memory calendar: what agents and users recorded, with attachments"}), ctx);
  const ::orv::contract::Tag channels{"agent-channels", "IM bot channels (QQ, WeCom, Weixin, Feishu): their bots, logins and sessions"};
  channel::Register(group.Sub("", channels), ctx);
  channelshare::Register(ctx);
  qq::Register(group.Sub("", channels), ctx);
  wecom::Register(group.Sub("", channels), ctx);
  wecomapi::Register(ctx);
  weixin::Register(group.Sub("", channels), ctx);
  feishu::Register(group.Sub("", channels), ctx);
  newapi::Register(group.Sub("", {"agent-newapi", "The model-gateway account: sign-in, balance, keys and usage"}), ctx);
  recharge::Register(group.Sub("", {"agent-recharge", "Recharge plans, orders and their payment"}), ctx);
  md2word::Register(group.Sub("", {"agent-md2word", "Word export: an answer as a .docx or a PDF, and its templates"}), ctx);
  task::AddDispatcher(group, ctx);
}

}  // namespace orv::agent
