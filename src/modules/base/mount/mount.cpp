#include "modules/base/mount/mount.h"

namespace orv::base {

void Register(http::Router& router, const db::DB& db, const config::Settings& settings) {
  (void)router;
  (void)db;
  (void)settings;
}

}  // namespace orv::base
