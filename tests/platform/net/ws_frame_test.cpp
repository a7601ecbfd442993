/*
 * Checks the WebSocket frame decoder against hand-built byte sequences, and the client's frame
 * writer and handshake key against known results. Frame and Text build the input, DecodeInPieces
 * feeds it to a fresh decoder in chosen pieces, and a Recorder turns each callback into a line of
 * text that can be compared. Cases holds the input with the expected lines and close code, and one
 * test runs that table whole, cut in two and byte by byte. The remaining tests cover what the
 * table cannot show: refusal from a header alone, a handler that stops decoding, and the bytes of
 * an encoded frame.
 */
#include "platform/net/ws_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::net::ws {
namespace {

// A frame as a server writes it (unmasked unless asked), the length in its shortest form.
std::string Frame(bool fin, uint8_t opcode, std::string_view payload, bool masked = false) {
  // FIN is the top bit and the opcode the low four, so a final text frame starts with 0x81 and an
  // unfinished one with 0x01.
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint8_t mask_bit = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  // The 7-bit length field holds sizes up to 125; 126 and 127 in it announce a 16-bit or 64-bit
  // length in the bytes that follow.
  if (n < 126) {
    out += static_cast<char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    // Highest byte first; the cast keeps the low eight bits of each shift, so 300 (0x012C) is
    // written as 01 2C.
    for (int shift : {8, 0}) out += static_cast<char>(n >> shift);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
  if (masked) out += std::string(4, '\0');  // a zero mask: the payload reads the same
  return out + std::string(payload);
}

std::string Text(std::string_view s) { return Frame(true, 0x1, s); }

// What the decoder handed out, one line per event.
struct Recorder : FrameSink {
  bool OnMessage(Message m) override {
    events.push_back((m.kind == Kind::kText ? "text " : "binary ") + m.data);
    return keep_going;
  }
  bool OnControl(Control kind, std::string_view payload) override {
    events.push_back((kind == Control::kPing ? "ping " : "pong ") + std::string(payload));
    return keep_going;
  }
  bool OnClose(uint16_t code, std::string_view reason) override {
    events.push_back("close " + std::to_string(code) + " " + std::string(reason));
    return keep_going;
  }
  std::vector<std::string> events;
  // Returned by every callback; a test sets it to false to ask the decoder to stop.
  bool keep_going = true;
};

struct Outcome {
  std::vector<std::string> events;
  uint16_t fault = 0;  // the close code of the fault, 0 without one
  size_t left = 0;     // bytes not taken
};

// Feeds bytes the way a connection reads them: in pieces cut at the given places, what was
// not taken given again with the next piece.
Outcome DecodeInPieces(std::string_view bytes, size_t max, std::vector<size_t> cuts) {
  FrameDecoder decoder(max);
  Recorder sink;
  std::string buffer;
  size_t from = 0;
  // The end of the input is the last cut, so an empty list feeds everything in one piece.
  cuts.push_back(bytes.size());
  for (size_t cut : cuts) {
    buffer.append(bytes.substr(from, cut - from));
    from = cut;
    // Decode returns how many bytes it took; only those go, so an incomplete frame stays at the
    // front for the next piece to extend. The loop goes on after a fault or a close, so later
    // calls must add no events.
    buffer.erase(0, decoder.Decode(buffer, sink));
  }
  return {sink.events, decoder.Fault() ? decoder.Fault()->close_code : uint16_t{0}, buffer.size()};
}

// Every place to cut a short sequence; the ends and the middle of a long one.
std::vector<size_t> Cuts(size_t size) {
  std::vector<size_t> cuts;
  // Both 0 and size are cuts, giving an empty first or last piece. Above 600 bytes 33 places
  // remain: 16 at each end, where the header lies, and the middle.
  for (size_t i = 0; i <= size; ++i)
    if (size <= 600 || i < 16 || size - i < 16 || i == size / 2) cuts.push_back(i);
  return cuts;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> events;
  // 0 expects no fault. A row that sets max must spell this out first, as the fields are filled in
  // order.
  uint16_t fault = 0;
  size_t max = 1 << 20;
};

std::vector<Case> Cases() {
  // 300 bytes need the 16-bit length, and the 70000 below exceed 65535 and need the 64-bit one.
  const std::string big16(300, 'x');
  const std::string big64(70000, 'y');
  // Strings with a zero byte inside pass their size, or they would end at that byte. "\x03\xe8"
  // stands apart from "bye" because a hex escape would swallow the b and e as digits. For a faulty
  // sequence, the events are those delivered before the fault.
  return {
      {"text and binary", Text("hello") + Frame(true, 0x2, std::string("\x00\x01\xff", 3)),
       {"text hello", "binary " + std::string("\x00\x01\xff", 3)}},
      {"an empty message", Text(""), {"text "}},
      {"fragments with a ping and a pong between",
       Frame(false, 0x1, "fra") + Frame(true, 0x9, "p") + Frame(false, 0x0, "gme") + Frame(true, 0xA, "q") +
           Frame(true, 0x0, "nts"),
       {"ping p", "pong q", "text fragments"}},
      {"a character cut between fragments", Frame(false, 0x1, "caf\xc3") + Frame(true, 0x0, "\xa9"), {"text caf\xc3\xa9"}},
      {"a 16-bit length", Frame(true, 0x2, big16), {"binary " + big16}},
      {"a 64-bit length", Frame(true, 0x1, big64), {"text " + big64}},
      {"a message at the cap", Text("12345"), {"text 12345"}, 0, 5},
      {"a message over the cap", Text("ok") + Text("123456"), {"text ok"}, kCloseTooBig, 5},
      {"fragments over the cap", Frame(false, 0x1, "123") + Frame(true, 0x0, "456"), {}, kCloseTooBig, 5},
      {"a masked server frame", Text("ok") + Frame(true, 0x1, "hidden", true), {"text ok"}, kCloseProtocolError},
      {"an unknown data opcode", Frame(true, 0x3, "?"), {}, kCloseProtocolError},
      {"an unknown control opcode", Frame(true, 0xB, "?"), {}, kCloseProtocolError},
      {"reserved bits", "\xC1\x01x", {}, kCloseProtocolError},
      {"a length longer than needed", std::string("\x82\x7E\x00\x05", 4) + "hello", {}, kCloseProtocolError},
      {"a 64-bit length with its top bit", std::string("\x82\x7F\x80\0\0\0\0\0\0\x01", 10), {}, kCloseProtocolError},
      {"a fragmented ping", Frame(false, 0x9, "p"), {}, kCloseProtocolError},
      {"a ping over 125 bytes", Frame(true, 0x9, std::string(126, 'p')), {}, kCloseProtocolError},
      {"a continuation outside a message", Frame(true, 0x0, "x"), {}, kCloseProtocolError},
      {"a new message inside a fragmented one", Frame(false, 0x1, "a") + Text("b"), {}, kCloseProtocolError},
      {"invalid UTF-8", Text("ok") + Text("\xc3\x28"), {"text ok"}, kCloseInvalidText},
      {"an encoded surrogate", Text("\xed\xa0\x80"), {}, kCloseInvalidText},
      {"invalid UTF-8 past the ASCII start", Text("0123456789abcdef\xff"), {}, kCloseInvalidText},
      {"binary is not checked", Frame(true, 0x2, "\xc3\x28"), {"binary \xc3\x28"}},
      {"a close with a code, nothing taken after it", Frame(true, 0x8, "\x03\xe8" "bye") + Text("late"),
       {"close 1000 bye"}},
      {"a close without a code", Frame(true, 0x8, ""), {"close 1005 "}},
      {"a close with an application code", Frame(true, 0x8, "\x0f\xa0"), {"close 4000 "}},
      {"a close with a reserved code", Frame(true, 0x8, "\x03\xed"), {}, kCloseProtocolError},
      {"a close with half a code", Frame(true, 0x8, "\x03"), {}, kCloseProtocolError},
      {"a close reason that is not UTF-8", Frame(true, 0x8, "\x03\xe8\xff"), {}, kCloseInvalidText},
  };
}

// Each sequence decodes to the same events and fault whole, and cut in two at every byte.
TEST(FrameDecoder, DecodesTheTableWholeAndCutAtEveryByte) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outcome whole = DecodeInPieces(c.bytes, c.max, {});
    EXPECT_EQ(whole.events, c.events);
    EXPECT_EQ(whole.fault, c.fault);
    // Leftover bytes are compared only without a fault. They are 0 except after the close frame,
    // where the 6 bytes of Text("late") must stay untaken.
    if (!c.fault) {
      EXPECT_EQ(whole.left, c.bytes.ends_with(Text("late")) ? Text("late").size() : 0u);
    }
    for (size_t cut : Cuts(c.bytes.size())) {
      Outcome pieces = DecodeInPieces(c.bytes, c.max, {cut});
      // An assertion, so the first bad cut ends the test instead of repeating the failure for
      // every other cut.
      ASSERT_EQ(pieces.events, whole.events) << "cut at " << cut;
      ASSERT_EQ(pieces.fault, whole.fault) << "cut at " << cut;
    }
    Outcome bytewise = DecodeInPieces(c.bytes, c.max, [&] {
      std::vector<size_t> every(c.bytes.size());
      // Cuts at 0, 1, 2 and so on give an empty piece and then single bytes; DecodeInPieces adds
      // the final cut.
      for (size_t i = 0; i < every.size(); ++i) every[i] = i;
      return every;
    }());
    EXPECT_EQ(bytewise.events, whole.events);
    EXPECT_EQ(bytewise.fault, whole.fault);
  }
}

// A frame over the cap is refused from its header, before its payload is in.
TEST(FrameDecoder, RefusesAnOversizedFrameFromItsHeader) {
  // 70000 bytes take a 10-byte header, two bytes plus a 64-bit length, so no payload byte is kept.
  std::string header = Frame(true, 0x2, std::string(70000, 'z')).substr(0, 10);
  Outcome o = DecodeInPieces(header, 4096, {});
  EXPECT_EQ(o.fault, kCloseTooBig);
  // Outcome carries only the close code, so a second decoder is run to read the fault's text.
  FrameDecoder decoder(4096);
  Recorder sink;
  decoder.Decode(header, sink);
  EXPECT_EQ(decoder.Fault()->text, "a message larger than 4096 bytes");
}

// A handler's false stops the decoding after its frame: what follows stays untaken.
TEST(FrameDecoder, AHandlerStopsTheDecoding) {
  FrameDecoder decoder(1024);
  Recorder sink;
  sink.keep_going = false;
  std::string bytes = Text("one") + Text("two");
  EXPECT_EQ(decoder.Decode(bytes, sink), Text("one").size());
  EXPECT_EQ(sink.events, std::vector<std::string>{"text one"});
  // The stop outlasts the call: given the second frame alone, the decoder takes nothing, and it
  // reports no fault.
  EXPECT_EQ(decoder.Decode(bytes.substr(Text("one").size()), sink), 0u);
  EXPECT_FALSE(decoder.Fault());
}

// Client frames are masked, the length in its shortest form, FIN set.
TEST(FrameEncoder, MasksThePayloadAndWritesTheLengthInItsShortestForm) {
  struct Size {
    size_t payload;
    size_t header;  // with the mask
  };
  // Sizes on both sides of each change of length form. The header is 2 bytes plus 0, 2 or 8 of
  // length plus 4 of mask: 6, 8 or 14.
  for (Size s : {Size{0, 6}, Size{125, 6}, Size{126, 8}, Size{65535, 8}, Size{65536, 14}}) {
    SCOPED_TRACE(s.payload);
    std::string payload(s.payload, 'm');
    // Text already in the buffer shows that AppendFrame adds to it; the 4 below is its size.
    std::string out = "kept";
    AppendFrame(out, Opcode::kBinary, payload, {1, 2, 3, 4});
    ASSERT_EQ(out.size(), 4 + s.header + s.payload);
    std::string_view frame = std::string_view(out).substr(4);
    // FIN (0x80) with the binary opcode (0x2).
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
    EXPECT_TRUE(static_cast<uint8_t>(frame[1]) & 0x80) << "the mask bit";
    EXPECT_EQ(frame.substr(s.header - 4, 4), "\x01\x02\x03\x04");
    std::string unmasked(frame.substr(s.header));
    // XOR with the same mask byte undoes the masking; the mask 1, 2, 3, 4 repeats, so byte i was
    // masked with i % 4 + 1.
    for (size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ (i % 4 + 1));
    EXPECT_EQ(unmasked, payload);
  }
  EXPECT_EQ(ClosePayload(1000, "bye"), "\x03\xe8" "bye");
  // The code takes 2 of the 125 bytes, leaving 123 of the 200-byte reason.
  EXPECT_EQ(ClosePayload(1009, std::string(200, 'r')).size(), 125u) << "cut to fit a control frame";
}

TEST(UpgradeKey, AcceptAnswersTheKey) {
  // The example of the protocol's definition.
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace orv::net::ws
