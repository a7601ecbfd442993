#include "platform/net/sse.h"

#include <fmt/format.h>

#include "platform/core/strings.h"

namespace orv::net::sse {

Reader::Reader(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {}

Result<> Reader::Feed(std::string_view piece, const ContextPtr& ctx) {
  while (!piece.empty() && !stopped_) {
    size_t nl = piece.find('\n');
    size_t line_size = partial_.size() + (nl == std::string_view::npos ? piece.size() : nl);
    if (line_size > options_.max_line) {
      stopped_ = true;
      return Fail(fmt::format("event stream line longer than {} bytes", options_.max_line), ErrorCode::kIO);
    }
    if (nl == std::string_view::npos) {
      partial_.append(piece);
      return {};
    }
    if (ctx && ctx->Done()) return Fail(ctx->Err(), ErrorCode::kCancelled);
    if (partial_.empty()) {
      Line(piece.substr(0, nl));  // the common case: the whole line is in this piece
    } else {
      partial_.append(piece.substr(0, nl));
      std::string line = std::move(partial_);
      partial_.clear();
      Line(line);
    }
    piece.remove_prefix(nl + 1);
  }
  return {};
}

void Reader::Finish() {
  if (stopped_) return;
  if (!partial_.empty()) {
    std::string line = std::move(partial_);
    partial_.clear();
    Line(line);
  }
  if (!stopped_ && options_.framing == Framing::kEvents) Dispatch();
}

void Reader::Line(std::string_view line) {
  if (options_.framing == Framing::kDataLines) {
    line = str::TrimView(line);
    if (!line.starts_with("data:")) return;
    return Deliver(Event{{}, str::TrimView(line.substr(5))});
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return Dispatch();
  if (line.front() == ':') return;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_ = std::string(value);
  }
}

// Hands the pending event over when it has data, and starts the next one.
void Reader::Dispatch() {
  if (has_data_) Deliver(Event{name_, data_});
  data_.clear();
  name_.clear();
  has_data_ = false;
}

void Reader::Deliver(const Event& event) {
  if (!handler_(event)) stopped_ = true;
}

}  // namespace orv::net::sse
