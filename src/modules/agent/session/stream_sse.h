#pragma once
// Server-sent events on one response: each event one "data: " frame of compact JSON, flushed at
// once. The run, reconnect and notification streams write through it; group and flow streams
// will too.
#include <mutex>
#include <string_view>

#include "platform/core/context.h"
#include "platform/http/http.h"
#include "platform/json/json_fwd.h"

namespace orv::agent::session {

class SSEStream {
 public:
  // ctx is the request's context: a write that fails (the client is gone) cancels it, so
  // that whatever follows the request stops.
  SSEStream(http::ResponseWriter& w, ContextPtr ctx) : w_(w), ctx_(std::move(ctx)) {}

  // The SSE headers; nothing is sent until the first frame.
  void SetHeaders(bool unbuffered_proxy = false);
  // Writes and flushes one frame; a whole frame never interleaves with another. Returns false
  // once the client is gone; callers may ignore it.
  bool Event(const Json& event);
  // ": text" and an empty line.
  bool Comment(std::string_view text);

 private:
  bool WriteFrame(std::string frame);

  http::ResponseWriter& w_;
  ContextPtr ctx_;
  std::mutex mu_;
};

}  // namespace orv::agent::session
