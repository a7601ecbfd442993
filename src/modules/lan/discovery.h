#pragma once
// Finding nodes: the mDNS service record this node advertises and what a browse hands back,
// the seam behind which the responder and browser live, the choice of interface, the
// same-machine registry folder, and the plain functions that turn what was heard into a
// nearby node.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace orv::lan {

inline constexpr std::string_view kServiceType = "_lumeran-ai._tcp";
inline constexpr std::chrono::seconds kNearbyTTL{12};

using IPv4 = std::array<uint8_t, 4>;

struct NearbyNode {
  std::string node_id;
  std::string display_name;
  std::string device_name;
  std::string avatar_url;
  std::string endpoint;          // "https://" address ":" port
  std::string cert_fingerprint;  // what calls to the node pin: its node id
  Time last_seen_at;             // shown; the wall clock of whoever saw the node
  // When this process heard of the node, in elapsed time: its expiry runs on that, so a
  // correction of the wall clock neither keeps a gone node nor drops a present one.
  SinceBoot::time_point heard_at = SinceBoot::now();
};

// The one service instance a node advertises.
struct ServiceRecord {
  std::string instance;           // device name "-" first 12 characters of the node id
  std::string host;               // the machine's host name, without ".local"
  uint16_t port = 0;
  std::optional<IPv4> address;    // none: nothing in the A record
  std::vector<std::string> txt;   // "key=value" strings, in order
};

// One instance heard in a browse. TXT strings come in presentation form ("\DDD", "\\").
struct BrowseResult {
  std::string instance;
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::optional<IPv4> ipv4;
  std::optional<std::array<uint8_t, 16>> ipv6;
};

// The responder and the browser. Implementations: the mDNS one (mdns.h) and one that does
// nothing, for "lan_mdns = off" and for tests that hand in what a browse finds.
class Discovery {
 public:
  virtual ~Discovery() = default;
  // Replaces any earlier advertisement; interface: where to answer (none: every one).
  virtual Result<> Advertise(const ServiceRecord& record, std::optional<IPv4> interface) = 0;
  // Sends the goodbye of the current advertisement, if any, and stops answering.
  virtual void StopAdvertising() = 0;
  // One query, then what arrives within the duration.
  virtual std::vector<BrowseResult> Browse(std::chrono::milliseconds duration, std::optional<IPv4> interface) = 0;
  // False for the seam that does nothing: there is no advertisement to make or to log.
  virtual bool Advertises() const { return true; }
};

std::unique_ptr<Discovery> NoDiscovery();

// One address of one interface as getifaddrs lists it.
struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool point_to_point = false;
  std::optional<IPv4> ipv4;  // none for other families
};
std::vector<InterfaceAddress> SystemInterfaces();

bool IsUsableLANIPv4(const IPv4& address);
bool IsVirtualInterfaceName(std::string_view name);
// The first usable private address of an interface that is up, not loopback, not
// point-to-point and not virtual; else the first usable one; else none.
struct ChosenInterface {
  std::string name;
  IPv4 address{};
};
std::optional<ChosenInterface> PreferredLANInterface(const std::vector<InterfaceAddress>& interfaces);

std::string IPv4Text(const IPv4& address);
std::optional<IPv4> ParseIPv4(std::string_view text);

// Reverses the presentation escapes of a TXT string; text that decodes to invalid UTF-8, or
// holds no escape, comes back as it was.
std::string DecodeMDNSText(std::string_view text);

// This node's advertisement.
ServiceRecord BuildServiceRecord(std::string_view node_id, std::string_view display_name, std::string_view device_name,
                                 std::string_view avatar_url, uint16_t port, std::optional<IPv4> address,
                                 std::string_view host);

// The node a browse result stands for, or none: no node id, this node's own, no usable address.
std::optional<NearbyNode> NodeFromBrowse(const BrowseResult& result, std::string_view self_node_id, const Time& now);

// The code both owners compare before they pair: six digits from the two node ids.
std::string PairCode(std::string_view node_a, std::string_view node_b);

// "$XDG_CACHE_HOME", else "~/.cache", else the temporary folder; then "lumeran-ai/lan-nodes".
std::string LocalRegistryDir();

// Writes this node's registry file, via a temporary file, into a folder that is the user's own
// and mode 0700 (made so when missing); any other folder is left unused.
void WriteLocalRegistry(const std::string& dir, const NearbyNode& self);
void RemoveLocalRegistry(const std::string& dir, std::string_view node_id);
// The fresh entries of other nodes on this machine (endpoint on 127.0.0.1, fingerprint equal
// to the node id); files stamped more than kNearbyTTL before or after now are deleted (a stamp
// from the future was written by a clock that has since gone back).
std::vector<NearbyNode> ReadLocalRegistry(const std::string& dir, std::string_view self_node_id, const Time& now);

}  // namespace orv::lan
