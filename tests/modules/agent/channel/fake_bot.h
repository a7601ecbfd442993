/*
 * Stands in for the QQ bot in channel tests, keeping the connects, the disconnects and the set of
 * running channel ids, which tests read as copies. One mutex guards all of it, and one condition
 * variable serves both a held Connect and AwaitConnects. To catch a connect midway, a test calls
 * Hold, starts the connect on another thread, waits with AwaitConnects and then calls Release.
 */
#pragma once
// A QQ bot that connects at once (or waits to be let through) and remembers what ran.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modules/agent/channel/adapter.h"

namespace orv::test {

class FakeQqBot : public agent::channel::QqBot {
 public:
  Result<std::string> Connect(const ContextPtr&, const agent::model::Channel& channel) override {
    std::unique_lock lock(mu_);
    // Recorded and announced before the wait, so AwaitConnects can see a connect that is still
    // held. The id becomes running only once the wait ends.
    connects_.push_back(channel);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    running_.insert(channel.id);
    return std::string("QQ WebSocket 连接已启动");
  }
  std::string Disconnect(const ContextPtr&, int64_t channel_id) override {
    std::lock_guard lock(mu_);
    disconnects_.push_back(channel_id);
    running_.erase(channel_id);
    return "QQ WebSocket 已断开";
  }
  bool IsRunning(int64_t channel_id) override {
    std::lock_guard lock(mu_);
    return running_.contains(channel_id);
  }
  Result<Json> SendText(const ContextPtr&, const agent::model::Channel&, std::string_view scope,
                        std::string_view target_id, std::string_view, std::string_view text) override {
    return Json{{"scope", scope}, {"target", target_id}, {"text", text}};
  }

  // Connects wait until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits (bounded) until count connects were asked for; false when they never came.
  bool AwaitConnects(size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return connects_.size() >= count; });
  }
  std::vector<agent::model::Channel> Connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }
  std::vector<int64_t> Disconnects() {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  std::set<int64_t> Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Forgets the recorded calls only; running channels and a hold stay as they are.
  void Reset() {
    std::lock_guard lock(mu_);
    connects_.clear();
    disconnects_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<agent::model::Channel> connects_;
  std::vector<int64_t> disconnects_;
  std::set<int64_t> running_;
};

}  // namespace orv::test
