// The DNS codec against hand-made packets, and the responder and browser talking by unicast
// on 127.0.0.1 (no packet leaves the machine).
#include <gtest/gtest.h>

#include "modules/lan/mdns.h"

namespace orv::lan {
namespace {

// Takes ints because values above 127, such as 0xc0, would not fit a list of signed char, and
// builds by length because the packets contain zero bytes. Values must lie within 0 to 255.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Header of a response with the given count of answers and no questions.
std::string ResponseHeader(int answers) { return Bytes({0, 0, 0x84, 0, 0, 0, 0, answers, 0, 0, 0, 0}); }

// One record of each type used by an advertisement goes through both directions. The A record has
// ttl 0, which in mDNS withdraws a record, so it must come back as 0 and not as a default.
TEST(DnsCodec, RoundTripsTheRecordsOfAnAdvertisement) {
  dns::Message m;
  m.response = true;
  m.records = {{.name = "_lumeran-ai._tcp.local", .type = dns::kPTR, .target = "PC-abc._lumeran-ai._tcp.local"},
               {.name = "PC-abc._lumeran-ai._tcp.local", .type = dns::kSRV, .target = "pc.local", .port = 4321},
               {.name = "PC-abc._lumeran-ai._tcp.local", .type = dns::kTXT, .txt = {"node_id=abc", "name=局"}},
               {.name = "pc.local", .type = dns::kA, .ttl = 0, .a = IPv4{192, 168, 1, 2}}};
  auto back = dns::Decode(dns::Encode(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->records.size(), 4u);
  EXPECT_EQ(back->records[0].target, "PC-abc._lumeran-ai._tcp.local");
  EXPECT_EQ(back->records[1].port, 4321);
  EXPECT_EQ(back->records[1].target, "pc.local");
  EXPECT_EQ(back->records[2].txt, (std::vector<std::string>{"node_id=abc", "name=局"}));
  EXPECT_EQ(back->records[3].a, (IPv4{192, 168, 1, 2}));
  EXPECT_EQ(back->records[3].ttl, 0u);
}

TEST(DnsCodec, FollowsPointersBackAndRefusesWhatRunsOffOrLoops) {
  // "a.local" at offset 12, then a PTR record named by a pointer to it whose target is "x" + pointer.
  const std::string name = Bytes({1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0});
  // The two top bits of 0xc0 mark a pointer, and 12 is the offset just after the header, where the
  // question's name begins. The rdata is four bytes: the label "x" (1, 'x') and the same pointer,
  // which gives "x.a.local".
  const std::string ptr = Bytes({0xc0, 12, 0, dns::kPTR, 0, 1, 0, 0, 0, 120, 0, 4, 1, 'x', 0xc0, 12});
  std::string good = ResponseHeader(1);
  // Byte 5 is the low half of the question count, which ResponseHeader leaves at zero.
  good[5] = 1;  // one question: the name itself
  good += name + Bytes({0, dns::kPTR, 0, 1}) + ptr;
  auto decoded = dns::Decode(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->questions[0].name, "a.local");
  EXPECT_EQ(decoded->records[0].name, "a.local");
  EXPECT_EQ(decoded->records[0].target, "x.a.local");

  // Each packet breaks one rule. The forward pointer at offset 12 leads to a zero byte at 14, in
  // itself a complete empty name, so its direction is what is wrong. In the rdata case 40 bytes
  // are announced and four follow; in the TXT case a string of five sits in two bytes of rdata.
  struct Case {
    std::string name, packet;
  } bad[] = {
      {"pointer to itself", ResponseHeader(1) + Bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"pointer forward", ResponseHeader(1) + Bytes({0xc0, 14, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4})},
      {"label past the end", ResponseHeader(1) + Bytes({9, 'a', 'b'})},
      {"rdata past the end", ResponseHeader(1) + Bytes({0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 40, 1, 2, 3, 4})},
      {"TXT string past its rdata", ResponseHeader(1) + Bytes({0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"short header", Bytes({0, 0, 0x84})},
      {"more records than bytes", ResponseHeader(3)},
  };
  for (const auto& c : bad) EXPECT_FALSE(dns::Decode(c.packet)) << c.name;
}

// Checks both directions, so the escapes written here and the decoder used by NodeFromBrowse
// cannot drift apart unnoticed.
TEST(DnsCodec, TxtPresentationFormIsWhatDecodeMDNSTextReverses) {
  struct Case {
    std::string raw, shown;
  } cases[] = {{"plain", "plain"}, {"局", "\\229\\177\\128"}, {"a\\b", "a\\\\b"}, {"say \"hi\"", "say \\\"hi\\\""}};
  for (const auto& c : cases) {
    EXPECT_EQ(dns::PresentationText(c.raw), c.shown) << c.raw;
    EXPECT_EQ(DecodeMDNSText(dns::PresentationText(c.raw)), c.raw) << c.raw;
  }
}

TEST(Mdns, BrowserHearsTheResponderByUnicastOnLoopback) {
  // Port 0 lets the system pick a free one, so parallel runs do not collide. It is known only
  // after Advertise, hence the order here: advertise, ask for the port, then create the browser
  // with it.
  auto responder = MdnsDiscovery({.port = 0, .bind_address = "127.0.0.1", .join_group = false});
  auto record = BuildServiceRecord("abcdef", "Ann 局", "PC", "", 4321, IPv4{192, 168, 7, 8}, "pc");
  ASSERT_TRUE(responder->Advertise(record, std::nullopt));
  const uint16_t port = ResponderPort(*responder);
  ASSERT_GT(port, 0);

  auto browser = MdnsDiscovery({.port = port, .bind_address = "127.0.0.1", .join_group = false});
  auto found = browser->Browse(std::chrono::milliseconds(1200), std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  // The browser reports the full service name, while BuildServiceRecord made just its first part,
  // "PC-abcdef".
  EXPECT_EQ(found[0].instance, "PC-abcdef._lumeran-ai._tcp.local");
  EXPECT_EQ(found[0].port, 4321);
  EXPECT_EQ(found[0].ipv4, (IPv4{192, 168, 7, 8}));
  auto node = NodeFromBrowse(found[0], "self", Time::Now());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->node_id, "abcdef");
  EXPECT_EQ(node->display_name, "Ann 局");
  EXPECT_EQ(node->endpoint, "https://192.168.7.8:4321");

  responder->StopAdvertising();
  // Port 0 means that nothing is being advertised; the second browse then confirms that no answer
  // comes any more.
  EXPECT_EQ(ResponderPort(*responder), 0);
  EXPECT_TRUE(browser->Browse(std::chrono::milliseconds(300), std::nullopt).empty());
}

}  // namespace
}  // namespace orv::lan
