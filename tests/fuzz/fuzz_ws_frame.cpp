// WebSocket frame decoder: any bytes decode to the same messages, control frames and fault
// whole as cut in two (the first input byte picks the cut and the size cap), and never read
// past what they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ws_frame.h"

namespace {

using namespace orv::net::ws;

struct Recorder : FrameSink {
  bool OnMessage(Message m) override {
    events.push_back((m.kind == Kind::kText ? "t" : "b") + m.data);
    return true;
  }
  bool OnControl(Control kind, std::string_view payload) override {
    events.push_back((kind == Control::kPing ? "i" : "o") + std::string(payload));
    return true;
  }
  bool OnClose(uint16_t code, std::string_view reason) override {
    events.push_back("c" + std::to_string(code) + std::string(reason));
    return true;
  }
  std::vector<std::string> events;
};

struct Outcome {
  std::vector<std::string> events;
  int fault = -1;
  bool operator==(const Outcome&) const = default;
};

Outcome Decode(std::string_view bytes, size_t cap, size_t cut) {
  FrameDecoder decoder(cap);
  Recorder sink;
  std::string buffer(bytes.substr(0, cut));
  buffer.erase(0, decoder.Decode(buffer, sink));
  buffer.append(bytes.substr(cut));
  size_t used = decoder.Decode(buffer, sink);
  if (used > buffer.size()) std::abort();
  return {sink.events, decoder.Fault() ? decoder.Fault()->close_code : -1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cap = size_t{1} << (data[0] & 0x0F);  // 1 byte to 32 KiB
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = bytes.empty() ? 0 : (data[0] >> 4) * bytes.size() / 15;
  if (Decode(bytes, cap, bytes.size()) != Decode(bytes, cap, cut)) std::abort();
  return 0;
}
