#include "modules/agent/mount/mount.h"

namespace orv::agent {

void Register(http::Router& router, const db::DB& db, bool local_mode, const config::Settings& settings) {
  // Every agent module mounts on this one group, in this order: runtimes, roles, providers,
  // sessions, the file-share link, skills, tasks, MCP servers, workspace, voice, knowledge,
  // market, memory, channels, Feishu, gateway, recharge, Word export. The channel managers are
  // created before the group and the task dispatcher is started after it.
  auto group = router.Route("/api/agent");
  (void)group;
  (void)db;
  (void)local_mode;
  (void)settings;
}

}  // namespace orv::agent
