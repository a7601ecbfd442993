/*
 * Switches which user's bots are up and owns the threads that connect them. Activate records the
 * new user, disconnects the stored channels and spawns a ConnectIfActive task per enabled channel
 * with a known adapter; the task compares the active user before and after connecting, so a later
 * switch wins. switch_mu_ puts switches in order, while mu_ covers just the user id, so tasks can
 * read it in the middle of a switch. Start must run before Activate, or no task is accepted.
 */
#include "modules/agent/channel/lifecycle.h"

#include <utility>

#include "modules/agent/model/channel_credentials.h"
#include "platform/core/logf.h"
#include "platform/db/mapper.h"

namespace orv::agent::channel {

Lifecycle::Lifecycle(db::Database& db, const Registry& registry, secret::KeyCache& keys, bool user_scoped)
    : db_(db), registry_(registry), keys_(keys), user_scoped_(user_scoped) {}

Lifecycle::~Lifecycle() { Stop(); }

void Lifecycle::Start() {
  std::lock_guard lock(tasks_mu_);
  // A second Start keeps the current context, which running tasks share and Stop must be able to
  // cancel.
  if (running_) return;
  work_ctx_ = Context::WithCancel(Context::Background());
  running_ = true;
}

void Lifecycle::Stop() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    running_ = false;
    if (work_ctx_) work_ctx_->Cancel();
    // The list is emptied in the same lock that clears running_, so no thread can be added after
    // the swap. Joining happens outside the lock, so other callers aren't held up by slow tasks.
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task.thread.join();
}

bool Lifecycle::Spawn(std::function<void(const ContextPtr&)> work) {
  std::lock_guard lock(tasks_mu_);
  if (!running_) return false;
  // Finished threads are joined here, which keeps the list from growing with each switch. done is
  // set as a task's last step, so this join hardly waits.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), ctx = work_ctx_, done] {
    work(ctx);
    done->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(done)});
  return true;
}

int64_t Lifecycle::ActiveUser() const {
  std::shared_lock lock(mu_);
  return active_user_id_;
}

void Lifecycle::SetActiveUser(int64_t user_id) {
  std::unique_lock lock(mu_);
  active_user_id_ = user_id;
}

int Lifecycle::Activate(int64_t user_id) {
  if (!user_scoped_ || user_id == 0) return 0;
  std::lock_guard lock(switch_mu_);
  if (user_id == ActiveUser()) return 0;
  // Set before disconnecting: a connection still being made for the previous user then sees the
  // change and drops itself. In the other order it could finish after the sweep and stay up.
  SetActiveUser(user_id);
  DisconnectAll();
  auto rows = db::Query(db_, model::ChannelModel())
                  .Where("\"user_id\" = ? AND \"is_enabled\" = ?", {db::V(user_id), db::V(true)})
                  .Order("\"id\" asc")
                  .All();
  if (!rows) {
    log::Printf("[Channel] 加载当前桌面用户渠道失败 user_id={} err={}", user_id, rows.error().message);
    return 0;
  }
  int started = 0;
  for (auto& channel : *rows) {
    if (!registry_.Find(channel.channel_type)) continue;
    // The task owns its copy of the channel, since rows is gone once Activate returns.
    auto work = [this, user_id, channel = std::move(channel)](const ContextPtr& ctx) {
      ConnectIfActive(ctx, user_id, channel);
    };
    if (Spawn(std::move(work))) ++started;
  }
  log::Printf("[Channel] 已切换桌面渠道账户 user_id={} channels={}", user_id, started);
  return started;
}

void Lifecycle::Deactivate(int64_t user_id) {
  if (!user_scoped_ || user_id == 0) return;
  std::lock_guard lock(switch_mu_);
  if (user_id != ActiveUser()) return;
  SetActiveUser(0);
  DisconnectAll();
  log::Printf("[Channel] 已停止桌面用户渠道 user_id={}", user_id);
}

void Lifecycle::DisconnectAll() {
  // Takes in every user's channels, disabled ones too, as a channel may have been switched off
  // while its bot was up.
  auto rows = db::Query(db_, model::ChannelModel()).All();
  if (!rows) {
    log::Printf("[Channel] 加载待停止渠道失败: {}", rows.error().message);
    return;
  }
  for (const auto& channel : *rows) {
    if (const Adapter* adapter = registry_.Find(channel.channel_type)) {
      (void)adapter->Disconnect(Context::Background(), channel);
    }
  }
}

void Lifecycle::ConnectIfActive(const ContextPtr& ctx, int64_t user_id, const model::Channel& channel) {
  // A task can start late: after Activate(1) and then Activate(2), one left from user 1 ends here
  // without connecting.
  if (ActiveUser() != user_id) return;
  const Adapter* adapter = registry_.Find(channel.channel_type);
  if (!adapter) return;
  auto opened = model::OpenedChannel(keys_, channel);
  auto connected = opened ? adapter->Connect(ctx, *opened) : Result<std::string>(Fail(opened.error()));
  if (!connected) {
    log::Printf("[Channel] 启动当前用户渠道失败 user_id={} channel_id={} type={} err={}", user_id, channel.id,
                channel.channel_type, connected.error().message);
    return;
  }
  // A switch while the connection was being made: no channel of an inactive user stays up.
  if (ActiveUser() != user_id) (void)adapter->Disconnect(Context::Background(), channel);
}

}  // namespace orv::agent::channel
