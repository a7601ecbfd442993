#pragma once
// A runtime whose answer to each run a test decides: a script maps the session and the run's
// payload to the events to emit and the error to return. It stores nothing itself, refuses a
// second run of a session whose run is active (as the real runtimes do), and records every
// run's session id and payload.
#include <optional>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "modules/agent/kit/contract.h"
#include "platform/json/json.h"

namespace orv::test {

class ReplyRuntime : public agent::contract::Runtime {
 public:
  static constexpr const char* kBusy = "当前会话仍有任务正在执行或停止中，请稍候再发送";

  struct Reply {
    std::vector<Json> events;
    std::optional<Error> error;  // what Run returns
  };
  using Script = std::function<Reply(const std::string& session_id, const Json& payload)>;

  struct Call {
    std::string session_id;
    Json payload;
  };

  // The usual successful run: a delta, the completed reply with its text block, "done".
  static Reply Text(const std::string& text) {
    Json blocks = Json::array({{{"type", "text"}, {"text", text}}});
    return Reply{{Json{{"type", "message_delta"}, {"text", text}},
                  Json{{"type", "message_completed"}, {"content", blocks}, {"message", text}, {"message_id", "m"}},
                  Json{{"type", "done"}}},
                 std::nullopt};
  }
  // A failed model call, reported as the real runtime does.
  static Reply ErrorEvent(const std::string& message) {
    return Reply{{Json{{"type", "error"}, {"message", message}}, Json{{"type", "done"}}}, std::nullopt};
  }

  explicit ReplyRuntime(std::string name) : name_(std::move(name)) {}

  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string Name() const override { return name_; }

  Result<> Run(const ContextPtr&, const agent::contract::RunInput& input,
               const agent::contract::EmitFunc& emit) override {
    Script script;
    {
      std::lock_guard lock(mu_);
      if (!active_.insert(input.session_id).second) return Fail(Error{0, kBusy});
      calls_.push_back(Call{input.session_id, input.payload});
      script = script_;
    }
    Reply reply = script ? script(input.session_id, input.payload) : Text("ok");
    for (const auto& event : reply.events) emit(event);
    std::lock_guard lock(mu_);
    active_.erase(input.session_id);
    if (reply.error) return Fail(*reply.error);
    return Ok();
  }

  void Replay(const ContextPtr&, const std::string&, const agent::contract::EmitFunc& emit) override {
    emit(Json{{"type", "done"}, {"status", "idle"}});
  }
  Json GenerationStatus(const std::string&) override {
    return Json{{"status", "idle"}, {"is_generating", false}, {"generating", false}};
  }
  Json PendingApproval(const std::string&) override { return Json{{"approval", nullptr}, {"pending", false}}; }
  Result<> ApproveTool(const std::string&, const Json&) override { return Ok(); }
  bool Interrupt(const std::string& session_id) override {
    std::lock_guard lock(mu_);
    interrupted_.push_back(session_id);
    return active_.contains(session_id);
  }
  std::vector<std::string> Interrupted() {
    std::lock_guard lock(mu_);
    return interrupted_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  Script script_;
  std::set<std::string> active_;
  std::vector<Call> calls_;
  std::vector<std::string> interrupted_;
};

}  // namespace orv::test
