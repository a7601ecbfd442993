#pragma once
// Multicast DNS for one service type: the message codec, a responder that answers for one
// instance, and a browser that asks once and gathers what comes back. Our own, on a UDP
// socket: a query from a port other than 5353 is answered by unicast to that port (so the
// browser needs no privileged or shared port), anything else to the group.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/lan/discovery.h"

namespace orv::lan {

namespace dns {

enum Type : uint16_t { kA = 1, kPTR = 12, kTXT = 16, kAAAA = 28, kSRV = 33, kANY = 255 };

struct Question {
  std::string name;  // dotted, no final dot
  uint16_t type = 0;
  bool unicast = false;  // the top bit of the class
};

struct Record {
  std::string name;
  uint16_t type = 0;
  uint32_t ttl = 120;
  bool flush = false;
  std::string target;              // PTR; SRV's target host
  uint16_t port = 0;               // SRV
  std::vector<std::string> txt;    // TXT strings, raw bytes
  std::optional<IPv4> a;           // A
  std::optional<std::array<uint8_t, 16>> aaaa;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> records;  // answers, authority and additional sections together
};

std::string Encode(const Message& message);
// Fails on anything malformed: lengths past the end, pointers that loop or point forward,
// names longer than 255 bytes.
std::optional<Message> Decode(std::string_view packet);

// A TXT string in presentation form: bytes outside printable ASCII as "\DDD", "\" and '"'
// behind a backslash.
std::string PresentationText(std::string_view raw);

}  // namespace dns

struct MdnsOptions {
  std::string group = "224.0.0.251";
  uint16_t port = 5353;
  // The responder's socket; "0.0.0.0" joins the group. Tests bind 127.0.0.1 and a free port.
  std::string bind_address = "0.0.0.0";
  bool join_group = true;
};

std::unique_ptr<Discovery> MdnsDiscovery(MdnsOptions options = {});

// The port a responder made by MdnsDiscovery listens on (tests bind port 0); 0 when none runs.
uint16_t ResponderPort(const Discovery& discovery);

}  // namespace orv::lan
