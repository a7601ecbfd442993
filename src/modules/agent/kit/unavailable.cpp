/*
 * Stands in for a runtime that cannot be had, so that a caller still gets a contract::Runtime
 * whose methods answer at once. Status, pending approval and interrupt report that nothing is
 * going on, and approving a tool fails. A run and a replay both send their reason as events
 * through one helper. The name is the only state, and no method changes it.
 */
#include "modules/agent/kit/registry.h"
#include "platform/core/quote.h"

namespace orv::agent::kit {

namespace {

// Answers for a runtime name that has none: its events carry no serial or time.
class Unavailable final : public contract::Runtime {
 public:
  explicit Unavailable(std::string name) : name_(std::move(name)) {}

  Result<> ApproveTool(const std::string&, const Json&) override { return Fail(NotAvailable()); }
  Json GenerationStatus(const std::string&) override {
    return Json{{"generating", false}, {"is_generating", false}, {"status", "unavailable"}};
  }
  bool Interrupt(const std::string&) override { return false; }
  std::string Name() const override { return name_; }
  Json PendingApproval(const std::string&) override { return Json{{"approval", nullptr}, {"pending", false}}; }
  void Replay(const ContextPtr&, const std::string&, const contract::EmitFunc& emit) override {
    EmitErrorAndDone(emit, NotAvailable());
  }
  Result<> Run(const ContextPtr&, const contract::RunInput&, const contract::EmitFunc& emit) override {
    // The failure travels as events while the call returns Ok, so a caller must read the events to
    // learn that nothing ran.
    EmitErrorAndDone(emit, "Agent Runtime " + str::Quote(name_) + " 不存在或当前模式不可用");
    return Ok();
  }

 private:
  std::string NotAvailable() const { return "Agent Runtime " + str::Quote(name_) + " 不可用"; }
  static void EmitErrorAndDone(const contract::EmitFunc& emit, const std::string& message) {
    emit(Json{{"message", message}, {"type", "error"}});
    emit(Json{{"type", "done"}});
  }

  std::string name_;
};

}  // namespace

std::shared_ptr<contract::Runtime> UnavailableRuntime(std::string name) {
  return std::make_shared<Unavailable>(std::move(name));
}

}  // namespace orv::agent::kit
