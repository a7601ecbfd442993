#include "modules/agent/session/stream_sse.h"

#include "common/record/json_text.h"

namespace orv::agent::session {

void SSEStream::SetHeaders(bool unbuffered_proxy) {
  w_.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w_.Header().Set("Cache-Control", "no-cache");
  if (unbuffered_proxy) w_.Header().Set("X-Accel-Buffering", "no");
}

// Written as stored JSON is, without the HTML escapes: a stream is no page, and markup that a
// tool reads or writes would otherwise take six bytes for each of its angle brackets in every
// event that repeats it.
bool SSEStream::Event(const Json& event) { return WriteFrame("data: " + record::JsonText(event) + "\n\n"); }

bool SSEStream::Comment(std::string_view text) { return WriteFrame(": " + std::string(text) + "\n\n"); }

bool SSEStream::WriteFrame(std::string frame) {
  std::lock_guard lock(mu_);
  if (w_.Write(frame) && w_.Flush()) return true;
  if (ctx_) ctx_->Cancel();
  return false;
}

}  // namespace orv::agent::session
