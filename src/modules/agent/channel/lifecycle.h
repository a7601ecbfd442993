#pragma once
// The desktop's channel account: only the signed-in desktop user's channels run. Activating a
// user disconnects every running channel of every user, then connects the user's enabled
// channels, each in a task of its own; deactivating the active user disconnects everything.
// The tasks run on the lifecycle's own threads, which Start and Stop with the channel module.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/secret/secret.h"
#include "modules/agent/channel/adapter.h"
#include "platform/core/context.h"
#include "platform/db/db.h"

namespace orv::agent::channel {

class Lifecycle {
 public:
  // Borrows all three. user_scoped false: Activate and Deactivate do nothing.
  Lifecycle(db::Database& db, const Registry& registry, secret::KeyCache& keys, bool user_scoped);
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Connect tasks may start after Start; Stop cancels them, waits for them and starts no more.
  void Start();
  void Stop();

  // The number of connect tasks started: 0 when the user is already active (nothing changes
  // then), for user 0, or while stopped.
  int Activate(int64_t user_id);
  // Only the active user's deactivation disconnects anything.
  void Deactivate(int64_t user_id);

  int64_t ActiveUser() const;

 private:
  void SetActiveUser(int64_t user_id);
  void DisconnectAll();
  void ConnectIfActive(const ContextPtr& ctx, int64_t user_id, const model::Channel& channel);
  bool Spawn(std::function<void(const ContextPtr&)> work);

  db::Database& db_;
  const Registry& registry_;
  secret::KeyCache& keys_;
  const bool user_scoped_;

  mutable std::shared_mutex mu_;  // guards active_user_id_ alone
  int64_t active_user_id_ = 0;
  std::mutex switch_mu_;  // one Activate or Deactivate at a time

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  bool running_ = false;
  ContextPtr work_ctx_;  // the tasks' context: cancelled by Stop
  std::vector<Task> tasks_;
};

}  // namespace orv::agent::channel
