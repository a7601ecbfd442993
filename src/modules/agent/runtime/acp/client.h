#pragma once
// One external agent process and its JSON-RPC 2.0 connection over standard input and output,
// one JSON object per line. The client sends requests and notifications, hands the agent's
// notifications and requests to its owner's handlers, copies the agent's error output to the
// log (2 KiB of a line, 1 MiB of a process), and closes itself when the process ends or its output breaks.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "modules/agent/profiles/profiles.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::agent::acp {

class Client {
 public:
  // Runs inside the read loop, one notification at a time in arrival order.
  using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;
  // Runs in a task of its own per request; its value (null allowed) or error is the reply.
  using RequestHandler = std::function<Result<Json>(const ContextPtr& ctx, const std::string& method, const Json& params)>;

  // Starts the profile's agent (its resolved command, or a search-path lookup of its command)
  // with its arguments and extra environment. The process is not bound to ctx: it lives until
  // Close, its own exit, or the destruction of the client.
  static Result<std::unique_ptr<Client>> Start(const ContextPtr& ctx, NotificationHandler notification,
                                               const Profile& profile);
  // Closes and waits for the client's own tasks; the process is gone when it returns.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetRequestHandler(RequestHandler handler);
  // Sends "initialize" and returns its result object.
  Result<Json> Initialize(const ContextPtr& ctx);
  // One request and its reply. `result` receives the reply's result unless that is absent or
  // null. Bounded only by ctx.
  Result<> Call(const ContextPtr& ctx, const std::string& method, const Json& params, Json* result = nullptr);
  Result<> Notify(const std::string& method, const Json& params);
  // Kills the process group and ends the connection; later calls fail at once. Repeatable.
  void Close();
  // Whether the connection has ended (closed here, or the agent's output or process ended).
  bool Closed() const;
  int Pid() const;

  struct Core;

 private:
  explicit Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  std::thread stderr_logger_;
  std::thread exit_waiter_;
};

// The params this client sends with "initialize".
Json InitializeParams();

}  // namespace orv::agent::acp
