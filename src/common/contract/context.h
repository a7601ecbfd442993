#pragma once
// What every module's Register gets: the database, the settings, the mode the server runs in
// and the process-wide services. The application server makes one; tests make their own.
#include <memory>

#include "common/contract/services.h"
#include "config/settings.h"
#include "platform/db/db.h"

namespace orv::contract {

struct ModuleContext {
  db::DB db;
  config::Settings settings;
  bool local_mode = false;
  std::shared_ptr<Services> services = std::make_shared<Services>();

  // The process-wide instance of T (see Services).
  template <class T>
  T& Service() const {
    return services->Get<T>();
  }
};

}  // namespace orv::contract
