#include "modules/agent/mount/mount.h"

namespace orv::agent {

void Register(http::Router& router, const db::DB& db, bool local_mode, const config::Settings& settings) {
  auto group = router.Route("/api/agent");
  (void)group;
  (void)db;
  (void)local_mode;
  (void)settings;
}

}  // namespace orv::agent
