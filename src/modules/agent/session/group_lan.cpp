/*
 * Runs a group turn for a message that is already stored and has no client waiting. It loads the
 * group and the message, wraps the text in a payload and hands both to StreamGroup with a writer
 * that drops its output.
 */
#include "modules/agent/session/group_lan.h"

#include "modules/agent/session/content.h"
#include "modules/agent/session/group_turn.h"
#include "modules/agent/session/session.h"
#include "platform/core/strings.h"
#include "platform/db/mapper.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace orv::agent::session {

namespace {

// A response nobody reads: everything written is dropped, and there is nothing to flush.
class DiscardWriter final : public http::ResponseWriter {
 public:
  // Headers are cleared at each call, so nothing written for one event is kept for the next.
  http::Headers& Header() override {
    headers_ = http::Headers();
    return headers_;
  }
  void WriteHeader(int) override {}
  bool Write(std::string_view) override { return true; }
  bool Flush() override { return false; }
  bool HeaderWritten() const override { return false; }
  int Status() const override { return 0; }

 private:
  http::Headers headers_;
};

}  // namespace

void RunLANGroupMessage(const ::orv::contract::ModuleContext& ctx, const std::string& session_id,
                        const std::string& message_id) {
  auto& db = *ctx.db;
  auto group = db::Query(db, model::SessionModel())
                   .Where("session_id = ? AND session_type = ?", {db::V(session_id), db::V("group")})
                   .Take();
  if (!group || !*group) return;
  auto message = db::Query(db, model::MessageModel())
                     .Where("message_id = ? AND session_id = ? AND role = ?",
                            {db::V(message_id), db::V(session_id), db::V("user")})
                     .Take();
  if (!message || !*message) return;
  const std::string text = str::Trim(ContentTextFromJSON((*message)->content_json));
  if (text.empty()) return;

  // "skip_user_save" with the stored id makes the turn reuse the existing row instead of saving
  // the message a second time.
  const Json payload = {{"message", text}, {"skip_user_save", true}, {"saved_message_id", message_id}};
  DiscardWriter writer;
  SSEStream sse(writer, nullptr);  // no request to cancel
  // The peer origin reaches FlowPermissionMode, which then answers "default" if the group has no
  // mode of its own.
  StreamGroup(Module{ctx, nullptr}, sse, payload, std::move(**group), GroupMessageOrigin::kLANPeer);
}

}  // namespace orv::agent::session
