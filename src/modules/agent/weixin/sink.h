#pragma once
// The reply path of one received Weixin message: tool progress as items while the turn runs
// (each sent from a task of its own, best effort), the answer whole at the end. Text is not
// streamed to Weixin.
#include <memory>
#include <string>

#include "modules/agent/channelcore/orchestrator.h"
#include "modules/agent/weixin/manager.h"

namespace orv::agent::weixin {

class WeixinSink final : public channelcore::ReplySink {
 public:
  WeixinSink(Manager& manager, std::shared_ptr<Client> client, std::string user_id, std::string context_token,
             std::string run_id);

  void OnEvent(const contract::Event& event) override;
  Result<> SendText(const ContextPtr& ctx, const std::string& text) override;

 private:
  void SendItem(Json item);

  Manager& manager_;
  std::shared_ptr<Client> client_;
  std::string user_id_;
  std::string context_token_;
  std::string run_id_;
};

// The three "weixin" senders of the outbound registry.
void RegisterSenders(const ::orv::contract::ModuleContext& ctx, Manager& manager);

}  // namespace orv::agent::weixin
