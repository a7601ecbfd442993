#pragma once
// The local API server: settings, database, middlewares and every route group, assembled once.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/contract/context.h"
#include "common/contract/lifecycle.h"
#include "common/contract/routes.h"
#include "config/settings.h"
#include "platform/core/context.h"
#include "platform/core/file_lock.h"
#include "platform/core/result.h"
#include "platform/db/db.h"
#include "platform/http/router.h"

namespace orv::http {
class Server;
}
namespace orv::lan {
struct IncomingMessage;
}

namespace orv::app {

class LeftoverSweep;

class Server {
 public:
  // Shuts down first when Shutdown was not called.
  ~Server();

  // Starts the modules' long-lived work (in the order the modules declared it) and the sweep of
  // what an earlier run left half written (app/leftovers.h), then listens and serves in the
  // background. A failure stops what started and may be tried again; a
  // second call after success does nothing.
  Result<> Start();
  // Cancels every request context, stops the modules' work in reverse order, stops the HTTP
  // server within ctx, closes the database. A second call does nothing.
  Result<> Shutdown(const ContextPtr& ctx);
  // "host:port"; after Start the port actually bound.
  std::string Addr() const;
  // The desktop shell's handler of messages from LAN peers (nothing without a LAN manager).
  void SetLANMessageHandler(std::function<void(const lan::IncomingMessage&)> handler);

  const db::DB& Database() const { return ctx_->db; }
  const config::Settings& Settings() const { return ctx_->settings; }
  // What every module's Register got, with the process-wide services.
  const contract::ModuleContext& Context() const { return *ctx_; }
  contract::Services& Services() const { return *ctx_->services; }
  // Every route mounted, with its tag and access.
  const contract::RouteTable& Routes() const { return routes_; }
  // The modules' declared start and stop; tests add their own before Start.
  contract::Lifecycles& Lifecycles() { return lifecycles_; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string host, int port, bool local_mode);
  Server() = default;
  // Says in the lock file which process serves the data folder, on which port.
  void SayWhoServes(const std::string& port);

  // The data folder's lock, held from the first step of NewServer to the end of Shutdown;
  // released last when Shutdown was not called.
  FileLock folder_lock_;
  // What the lock file said when this start took it, and whether the start got past its checks.
  std::string lock_found_;
  bool assembled_ = false;
  // Destroyed after everything below, which borrows it, and before the lock.
  std::shared_ptr<contract::ModuleContext> ctx_ = std::make_shared<contract::ModuleContext>();
  contract::RouteTable routes_;
  contract::Lifecycles lifecycles_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> http_;
  std::unique_ptr<LeftoverSweep> sweep_;
  ContextPtr base_;
  std::string address_;
  bool listening_ = false;
  bool shut_down_ = false;
};

// The file in the data folder that a running server holds locked, with its process id and port:
// a second server on the same folder stops at once, naming them.
inline constexpr std::string_view kDataFolderLock = "server.lock";

// The origin of the desktop shell's own pages, its embedded front end under its own scheme: the
// API answers them in local-desktop mode.
inline constexpr std::string_view kDesktopPageOrigin = "orvane://app";

// A non-empty host and a port above 0 replace the settings' values. The first step locks the
// data folder (kDataFolderLock): while another server holds it, nothing else is read or made.
Result<std::unique_ptr<Server>> NewServer(std::string host, int port, bool local_mode);

// The desktop shell's port rule: the default-port build setting (8005 when not a positive
// number), or 0 when the settings file exists so that the file's port applies.
int ManagedServerPort();

}  // namespace orv::app
