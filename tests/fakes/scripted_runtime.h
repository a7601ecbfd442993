#pragma once
// A runtime whose runs follow a script, for tests of the callers of the runtime contract.
// A run of a message emits {"type": "start"}, one {"type": "delta", "text"} per character of
// the text, {"type": "message_completed", "message"} and {"type": "done"}; while held, every
// delta waits for a permit (Release), so a test decides how far a run has come. A second run
// of a session whose run is active is refused, as the built-in runtime does. The events of
// each session's last run are kept for Replay, which follows an active run to its end.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "platform/json/json.h"

namespace orv::test {

class ScriptedRuntime : public agent::contract::Runtime, public agent::contract::SessionConfigurator {
 public:
  static constexpr const char* kBusy = "当前会话仍有任务正在执行或停止中，请稍候再发送";

  explicit ScriptedRuntime(std::string name) : name_(std::move(name)) {}

  // ---- what the test sets and reads ----

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Lets n more deltas out of held runs; n < 0 lets everything out from now on.
  void Release(int n = -1) {
    std::lock_guard lock(mu_);
    if (n < 0) held_ = false;
    else permits_ += n;
    cv_.notify_all();
  }
  // Waits until the session's last run has ended.
  bool WaitFinished(const std::string& session_id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return runs_[session_id].started && !runs_[session_id].active; });
  }
  // Every call by name ("run", "compact", "interrupt", "approve"), in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The payload of the last run or compaction, the answer of the last approval.
  Json LastPayload() {
    std::lock_guard lock(mu_);
    return last_payload_;
  }
  Json LastAnswer() {
    std::lock_guard lock(mu_);
    return last_answer_;
  }
  void SetPendingApproval(Json value) {
    std::lock_guard lock(mu_);
    pending_ = std::move(value);
  }
  void SetConfigError(std::string message) {
    std::lock_guard lock(mu_);
    config_error_ = std::move(message);
  }

  // ---- the runtime ----

  std::string Name() const override { return name_; }

  Result<> Run(const ContextPtr& ctx, const agent::contract::RunInput& input,
               const agent::contract::EmitFunc& emit) override {
    return Turn("run", ctx, input, emit);
  }

  void Replay(const ContextPtr& ctx, const std::string& session_id, const agent::contract::EmitFunc& emit) override {
    size_t sent = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      auto& run = runs_[session_id];
      while (sent < run.events.size()) {
        Json event = run.events[sent++];
        lock.unlock();
        emit(event);
        lock.lock();
      }
      if (!run.active) {
        if (run.events.empty() || json::GetString(run.events.back(), "type") != "done") {
          lock.unlock();
          emit(Json{{"type", "done"}, {"status", "idle"}});
        }
        return;
      }
      if (ctx->Done()) return;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  Json GenerationStatus(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    bool active = runs_[session_id].active;
    return Json{{"status", active ? "streaming" : "idle"}, {"is_generating", active}, {"generating", active}};
  }

  Json PendingApproval(const std::string&) override {
    std::lock_guard lock(mu_);
    return pending_;
  }

  Result<> ApproveTool(const std::string&, const Json& answer) override {
    std::lock_guard lock(mu_);
    calls_.push_back("approve");
    last_answer_ = answer;
    return Ok();
  }

  bool Interrupt(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("interrupt");
    return runs_[session_id].active;
  }

  Result<std::vector<Json>> SessionConfigOptions(const ContextPtr&, const std::string& session_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("options " + session_id);
    if (!config_error_.empty()) return Fail(Error{0, config_error_});
    return std::vector<Json>{Json{{"id", "model"}, {"value", option_value_}}};
  }

  Result<std::vector<Json>> SetSessionConfigOption(const ContextPtr&, const std::string& session_id,
                                                   const std::string& option_id, const Json& value) override {
    std::lock_guard lock(mu_);
    calls_.push_back("set " + session_id + " " + option_id + "=" + json::Dump(value));
    if (!config_error_.empty()) return Fail(Error{0, config_error_});
    option_value_ = value;
    return std::vector<Json>{Json{{"id", option_id}, {"value", option_value_}}};
  }

 protected:
  Result<> Turn(const std::string& kind, const ContextPtr& ctx, const agent::contract::RunInput& input,
                const agent::contract::EmitFunc& emit) {
    std::string text;
    {
      std::lock_guard lock(mu_);
      auto& run = runs_[input.session_id];
      if (run.active) return Fail(Error{0, kBusy});
      run = RunState{true, true, {}};
      calls_.push_back(kind);
      last_payload_ = input.payload;
      text = json::GetString(input.payload, "message", json::GetString(input.payload, "content"));
    }
    Publish(input.session_id, Json{{"type", "start"}}, emit);
    for (char c : text) {
      if (!WaitPermit(ctx)) break;
      Publish(input.session_id, Json{{"type", "delta"}, {"text", std::string(1, c)}}, emit);
    }
    Publish(input.session_id, Json{{"type", "message_completed"}, {"message", text}}, emit);
    Publish(input.session_id, Json{{"type", "done"}}, emit);
    std::lock_guard lock(mu_);
    runs_[input.session_id].active = false;
    cv_.notify_all();
    return Ok();
  }

 private:
  struct RunState {
    bool started = false;
    bool active = false;
    std::vector<Json> events;
  };

  void Publish(const std::string& session_id, const Json& event, const agent::contract::EmitFunc& emit) {
    {
      std::lock_guard lock(mu_);
      runs_[session_id].events.push_back(event);
      cv_.notify_all();
    }
    emit(event);
  }

  bool WaitPermit(const ContextPtr& ctx) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_ || permits_ > 0 || ctx->Done(); });
    if (!ok || ctx->Done()) return false;
    if (held_) --permits_;
    return true;
  }

  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int permits_ = 0;
  std::map<std::string, RunState> runs_;
  std::vector<std::string> calls_;
  Json last_payload_;
  Json last_answer_;
  Json pending_ = Json{{"approval", nullptr}, {"pending", false}};
  Json option_value_ = "small";
  std::string config_error_;
};

// The same runtime, offering compaction: "/compact" runs as a turn named "compact".
class CompactingRuntime final : public ScriptedRuntime, public agent::contract::SessionCompactor {
 public:
  using ScriptedRuntime::ScriptedRuntime;
  Result<> Compact(const ContextPtr& ctx, const agent::contract::RunInput& input,
                   const agent::contract::EmitFunc& emit) override {
    return Turn("compact", ctx, input, emit);
  }
};

// A runtime that emits the events a test gave it, in order, on each run, or refuses the run
// with a given error; for callers that read the events' own keys ("message_delta",
// "message_completed" with its content blocks, "error", ...).
class EventScriptRuntime final : public agent::contract::Runtime {
 public:
  explicit EventScriptRuntime(std::string name) : name_(std::move(name)) {}

  void Script(std::vector<Json> events) {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
    refusal_.clear();
  }
  void Refuse(std::string message) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(message);
  }
  // Called on the run's thread right after its i-th "message_delta" (from 0) was emitted.
  void AfterEachDelta(std::function<void(size_t)> hook) {
    std::lock_guard lock(mu_);
    after_delta_ = std::move(hook);
  }
  std::vector<Json> Payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  // The context the last run was given.
  ContextPtr LastContext() {
    std::lock_guard lock(mu_);
    return last_ctx_;
  }

  std::string Name() const override { return name_; }
  Result<> Run(const ContextPtr& ctx, const agent::contract::RunInput& input,
               const agent::contract::EmitFunc& emit) override {
    std::vector<Json> events;
    std::function<void(size_t)> after_delta;
    {
      std::lock_guard lock(mu_);
      last_ctx_ = ctx;
      payloads_.push_back(input.payload);
      sessions_.push_back(input.session_id);
      if (!refusal_.empty()) return Fail(Error{0, refusal_});
      events = events_;
      after_delta = after_delta_;
    }
    size_t deltas = 0;
    for (const auto& e : events) {
      emit(e);
      if (after_delta && e.value("type", "") == "message_delta") after_delta(deltas++);
    }
    return Ok();
  }
  void Replay(const ContextPtr&, const std::string&, const agent::contract::EmitFunc&) override {}
  Json GenerationStatus(const std::string&) override {
    return Json{{"status", "idle"}, {"is_generating", false}, {"generating", false}};
  }
  Json PendingApproval(const std::string&) override { return Json{{"approval", nullptr}, {"pending", false}}; }
  Result<> ApproveTool(const std::string&, const Json&) override { return Ok(); }
  bool Interrupt(const std::string&) override { return false; }

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<Json> events_;
  std::string refusal_;
  std::function<void(size_t)> after_delta_;
  std::vector<Json> payloads_;
  std::vector<std::string> sessions_;
  ContextPtr last_ctx_;
};

}  // namespace orv::test
