#pragma once
// Outbound senders that record what they are asked to send instead of reaching a platform,
// registered in a server's outbound registry under "qq", "wecom", "weixin" and "feishu" (they
// replace the bots' own senders). Fail(text) makes every later send fail with that text.
#include <mutex>
#include <string>
#include <vector>

#include "common/contract/context.h"
#include "modules/agent/channeloutbound/outbound.h"
#include "platform/json/json.h"

namespace orv::fakes {

class RecordingSenders {
 public:
  struct Sent {
    std::string channel_type;
    std::string kind;  // "text", "image" or "file"
    int64_t channel_id = 0;
    std::string target_id;
    std::string target_type;
    std::string context_token;
    std::string text;  // the content of a text, the caption of a file
    std::string path;
    std::string full_path;
  };

  void Install(const contract::ModuleContext& ctx) {
    namespace out = agent::channeloutbound;
    for (const char* type : {"qq", "wecom", "weixin", "feishu"}) {
      out::RegisterText(ctx, type, [this, type](const ContextPtr&, const out::TextRequest& r) -> Result<Json> {
        return Record({type, "text", r.channel.id, r.target_id, r.target_type, r.context_token, r.content, "", ""});
      });
      out::RegisterMedia(ctx, type, [this, type](const ContextPtr&, const out::MediaRequest& r) -> Result<Json> {
        return Record({type, r.kind, r.channel.id, r.target_id, r.target_type, r.context_token, r.caption, r.path,
                       r.full_path});
      });
    }
  }

  void Fail(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  std::vector<Sent> All() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  Result<Json> Record(Sent s) {
    std::lock_guard lock(mu_);
    if (!fail_.empty()) return orv::Fail(fail_);
    sent_.push_back(s);
    return Json{{"delivered", s.kind}, {"to", s.target_id}};
  }

  mutable std::mutex mu_;
  std::string fail_;
  std::vector<Sent> sent_;
};

}  // namespace orv::fakes
