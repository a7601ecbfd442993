#pragma once
// What every module's Register gets: the database, the settings, the mode the server runs in
// and the process-wide services. The application server makes one; tests make their own.
//
// Ownership runs one way: the server owns its context, the context its services. The context
// a module's Register gets outlives everything the module registers (routes, services, tools,
// lifecycles), so what a module hands to a service borrows it (`[&ctx]`, a reference or a
// weak_ptr) and never keeps a copy: a copy holds the services, and a copy kept inside one of
// them is a cycle that no shutdown frees.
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
