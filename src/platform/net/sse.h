#pragma once
// Reading of event streams ("text/event-stream") piece by piece, as an HTTP body arrives: the
// model streams of chat completions and the relay's message stream both go through it.
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace orv::net::sse {

struct Event {
  std::string_view name;  // the "event" field; empty when the event had none
  std::string_view data;  // the "data" lines, joined with "\n"
};

enum class Framing {
  // Data lines gather until an empty line ends the event; "event" names it, lines starting
  // with ":" are comments, other fields are ignored. A "\r" before a line's "\n" is dropped.
  kEvents,
  // Each "data" line is an event of its own, the spaces around the line and around its value
  // ignored; every other line is ignored. Model streams are read so: one JSON chunk per line,
  // whatever a provider puts (or leaves out) between them.
  kDataLines,
};

struct Options {
  Framing framing = Framing::kEvents;
  size_t max_line = 1 << 20;  // a longer line fails the reading
};

class Reader {
 public:
  // Returns false to stop the reading: later pieces are ignored.
  using Handler = std::function<bool(const Event&)>;

  explicit Reader(Handler handler, Options options = {});

  // Hands every event that the piece completes to the handler. Fails when a line grows past
  // max_line, or when ctx (may be null) is done before a line is handled.
  Result<> Feed(std::string_view piece, const ContextPtr& ctx = nullptr);
  // The end of the body: a last line without its line feed still counts, and an event left
  // open goes to the handler.
  void Finish();

  // The handler asked to stop, or a line was over the limit.
  bool stopped() const { return stopped_; }

 private:
  void Line(std::string_view line);
  void Dispatch();
  void Deliver(const Event& event);

  Handler handler_;
  Options options_;
  std::string partial_;  // the start of a line whose end has not come yet
  std::string data_;
  std::string name_;
  bool has_data_ = false;
  bool stopped_ = false;
};

}  // namespace orv::net::sse
