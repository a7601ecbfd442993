/*
 * Finds peer nodes two ways: from mDNS browse results on the LAN, and from JSON files that
 * processes of the same user leave in a shared cache folder. On the network side, an interface
 * address is chosen, packed into a service record with TXT pairs, and turned back into a node by
 * the receiver. On the local side, a process writes its own entry, others read it while it is
 * fresh, and it can be removed by id. Both readers skip the caller's own id and yield nodes whose
 * certificate fingerprint equals the node id.
 */
#include "modules/lan/discovery.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "platform/core/confined.h"
#include "platform/core/strings.h"
#include "platform/crypto/crypto.h"
#include "platform/json/json.h"

namespace orv::lan {

namespace {

// Null object: advertising reports success and browsing returns an empty list at once, so callers
// can use it like a working Discovery. Advertises() is how they can tell the difference.
class Silent final : public Discovery {
 public:
  Result<> Advertise(const ServiceRecord&, std::optional<IPv4>) override { return Ok(); }
  void StopAdvertising() override {}
  std::vector<BrowseResult> Browse(std::chrono::milliseconds, std::optional<IPv4>) override { return {}; }
  bool Advertises() const override { return false; }
};

bool IsPrivate(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<IPv4> MappedIPv4(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return std::nullopt;
  if (a[10] != 0xff || a[11] != 0xff) return std::nullopt;
  return IPv4{a[12], a[13], a[14], a[15]};
}

// The folder is ours alone: a real folder (no link), owned by this user, mode 0700.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st{};
  // lstat examines the link itself, so a symlink fails S_ISDIR even when its target would pass;
  // stat would follow it.
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

bool EnsurePrivateFolder(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::path parent = std::filesystem::path(dir).parent_path();
    std::filesystem::create_directories(parent, ec);
    // Only the last folder gets mode 0700 here; missing parents are made with default permissions.
    // EEXIST is tolerated because another process may create the folder after the exists() check,
    // and the final check judges whatever is there.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsPrivateFolder(dir);
}

// The id becomes a file name in the registry, so slashes and dots must not get through. The cast
// matters because isalnum is undefined for negative char values.
bool IsNodeIdText(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

}  // namespace

std::unique_ptr<Discovery> NoDiscovery() { return std::make_unique<Silent>(); }

// Yields one entry per address record, so an interface name can repeat, and entries without IPv4
// keep ipv4 unset. If getifaddrs fails the list is empty.
std::vector<InterfaceAddress> SystemInterfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // s_addr is in network byte order, so reading it byte by byte gives the dotted order on any
      // host.
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
      entry.ipv4 = IPv4{bytes[0], bytes[1], bytes[2], bytes[3]};
    }
    out.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return out;
}

bool IsUsableLANIPv4(const IPv4& a) {
  if (a == IPv4{0, 0, 0, 0}) return false;
  if (a[0] == 127) return false;                        // loopback
  if (a[0] >= 224 && a[0] <= 239) return false;         // multicast
  if (a[0] == 169 && a[1] == 254) return false;         // link-local
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return false;  // benchmarking, used by proxies
  return true;
}

bool IsVirtualInterfaceName(std::string_view raw) {
  const std::string name = str::ToLower(str::Trim(raw));
  // Whole-name matches: "meta" is too common a fragment to search for inside longer names.
  if (name == "meta" || name == "tun" || name == "tap") return true;
  static constexpr std::string_view kContained[] = {
      "vethernet", "hyper-v", "vmware", "virtualbox", "wsl", "docker", "tailscale", "zerotier", "wintun",
      "wireguard", "tunnel", "clash", "mihomo", "sing-box", "singbox", "openvpn", "warp", " vpn"};
  for (auto part : kContained)
    if (name.find(part) != std::string::npos) return true;
  // The names Linux gives its bridges, tunnels and container links.
  static constexpr std::string_view kPrefixes[] = {"veth", "br-", "virbr", "vboxnet", "vmnet", "tun",
                                                   "tap",  "wg",  "zt",    "lxc"};
  for (auto prefix : kPrefixes)
    if (str::StartsWith(name, prefix)) return true;
  return false;
}

std::optional<ChosenInterface> PreferredLANInterface(const std::vector<InterfaceAddress>& interfaces) {
  std::optional<ChosenInterface> fallback;
  for (const auto& entry : interfaces) {
    if (!entry.up || entry.loopback || entry.point_to_point || IsVirtualInterfaceName(entry.name)) continue;
    if (!entry.ipv4 || !IsUsableLANIPv4(*entry.ipv4)) continue;
    if (IsPrivate(*entry.ipv4)) return ChosenInterface{entry.name, *entry.ipv4};
    if (!fallback) fallback = ChosenInterface{entry.name, *entry.ipv4};
  }
  return fallback;
}

std::string IPv4Text(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::optional<IPv4> ParseIPv4(std::string_view text) {
  in_addr addr{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(str::Trim(text));
  if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&addr.s_addr);
  return IPv4{b[0], b[1], b[2], b[3]};
}

// Undoes DNS escapes: "\065" becomes "A", and a backslash before another character yields that
// character. A trailing backslash stays. A number above 255 is no byte, so "\300" falls to the
// second rule and gives "300".
std::string DecodeMDNSText(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  bool decoded = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (i + 3 < text.size() && IsDecimalDigit(text[i + 1]) && IsDecimalDigit(text[i + 2]) && IsDecimalDigit(text[i + 3])) {
      int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (value <= 255) {
        out += static_cast<char>(value);
        i += 3;
        decoded = true;
        continue;
      }
    }
    out += text[i + 1];
    ++i;
    decoded = true;
  }
  // UTF-8 is checked on the whole result, since one character may span several escapes: "\195\169"
  // is "é". If the bytes are invalid, the raw text is returned.
  if (!decoded || !str::IsValidUTF8(out)) return std::string(text);
  return out;
}

ServiceRecord BuildServiceRecord(std::string_view node_id, std::string_view display_name, std::string_view device_name,
                                 std::string_view avatar_url, uint16_t port, std::optional<IPv4> address,
                                 std::string_view host) {
  ServiceRecord r;
  r.instance = fmt::format("{}-{}", device_name, node_id.substr(0, 12));
  r.host = std::string(host);
  r.port = port;
  r.address = address;
  // These keys are the ones NodeFromBrowse looks up, so change both together. Without an address
  // host_ip is empty, which fails to parse there and lets the browsed address be used.
  r.txt = {fmt::format("node_id={}", node_id),   fmt::format("name={}", display_name),
           fmt::format("device={}", device_name), fmt::format("avatar={}", avatar_url),
           fmt::format("host_ip={}", address ? IPv4Text(*address) : ""), "version=1"};
  return r;
}

std::optional<NearbyNode> NodeFromBrowse(const BrowseResult& result, std::string_view self_node_id, const Time& now) {
  std::map<std::string, std::string> values;
  for (const auto& entry : result.txt) {
    // Splits at the first '=', so values such as avatar URLs may contain more of them. A repeated
    // key keeps its last value.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    values[entry.substr(0, eq)] = DecodeMDNSText(entry.substr(eq + 1));
  }
  std::string node_id = str::Trim(values["node_id"]);
  if (node_id.empty() || node_id == self_node_id) return std::nullopt;
  std::optional<IPv4> address;
  // The announced host_ip comes first, then the browsed IPv4, then a mapped IPv6. An unusable
  // host_ip is passed over, but an unusable browsed IPv4 rejects the result without trying IPv6.
  if (auto announced = ParseIPv4(values["host_ip"]); announced && IsUsableLANIPv4(*announced)) address = announced;
  if (!address && result.ipv4) address = result.ipv4;
  if (!address && result.ipv6) address = MappedIPv4(*result.ipv6);
  if (!address || !IsUsableLANIPv4(*address) || result.port == 0) return std::nullopt;
  NearbyNode node;
  node.node_id = node_id;
  node.display_name = values["name"];
  node.device_name = values["device"];
  node.avatar_url = values["avatar"];
  node.endpoint = fmt::format("https://{}:{}", IPv4Text(*address), result.port);
  node.cert_fingerprint = node_id;
  node.last_seen_at = now;
  return node;
}

std::string PairCode(std::string_view a, std::string_view b) {
  // Sorting the two ids gives both sides the same code whichever id they pass first.
  std::string first(std::min(a, b)), second(std::max(a, b));
  std::string digest = crypto::Sha256("orvane-lan-pair-v1:" + first + ":" + second);
  // The uint8_t casts stop a negative char from sign-extending over the higher bytes. The value is
  // reduced to six digits with leading zeros: 4000000042 gives "000042".
  uint32_t value = (static_cast<uint32_t>(static_cast<uint8_t>(digest[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(digest[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(digest[2])) << 8) |
                   static_cast<uint32_t>(static_cast<uint8_t>(digest[3]));
  return fmt::format("{:06d}", value % 1000000);
}

std::string LocalRegistryDir() {
  std::string base;
  // A variable set to an empty string counts as unset, and the next choice is tried.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) base = cache;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.cache";
  else base = std::filesystem::temp_directory_path().string();
  return base + "/lumeran-ai/lan-nodes";
}

// Failures are silent. Each id has one file, replaced on every write; readers drop it once
// updated_at is older than kNearbyTTL, so a running node must keep rewriting it.
void WriteLocalRegistry(const std::string& dir, const NearbyNode& self) {
  if (self.node_id.empty() || !IsNodeIdText(self.node_id) || !EnsurePrivateFolder(dir)) return;
  Json entry = Json::object();
  entry["node_id"] = self.node_id;
  entry["display_name"] = self.display_name;
  entry["device_name"] = self.device_name;
  entry["avatar_url"] = self.avatar_url;
  entry["endpoint"] = self.endpoint;
  entry["cert_fingerprint"] = self.cert_fingerprint;
  entry["updated_at"] = Time::Now().RFC3339Nano();
  auto folder = confined::Folder::OpenServerFolder(dir);
  if (folder) (void)folder->ReplaceFile(self.node_id + ".json", json::Dump(entry), 0600);
}

void RemoveLocalRegistry(const std::string& dir, std::string_view node_id) {
  // The id is checked before it is joined into the path, keeping the unlink inside the folder. A
  // missing file is ignored.
  if (!IsNodeIdText(node_id) || !IsPrivateFolder(dir)) return;
  unlink((dir + "/" + std::string(node_id) + ".json").c_str());
}

std::vector<NearbyNode> ReadLocalRegistry(const std::string& dir, std::string_view self_node_id, const Time& now) {
  std::vector<NearbyNode> found;
  if (!IsPrivateFolder(dir)) return found;
  auto root = confined::Folder::OpenServerFolder(dir);
  if (!root) return found;
  DIR* folder = opendir(dir.c_str());
  if (!folder) return found;
  const int64_t ttl = std::chrono::nanoseconds(kNearbyTTL).count();
  while (dirent* item = readdir(folder)) {
    std::string name = item->d_name;
    // Some file systems report DT_UNKNOWN, so just entries known to be folders are dropped here.
    if (item->d_type == DT_DIR || !str::EndsWith(name, ".json")) continue;
    auto text = root->ReadFile(name, 64 * 1024);
    if (!text) continue;
    auto parsed = json::Parse(*text);
    if (!parsed || !parsed->is_object()) continue;
    NearbyNode node;
    node.node_id = json::GetString(*parsed, "node_id");
    if (node.node_id.empty() || node.node_id == self_node_id) continue;
    auto updated = Time::Parse(json::GetString(*parsed, "updated_at"));
    if (!updated) continue;
    // Timestamps must lie within the TTL on either side of now; without the upper bound, a stamp
    // far in the future would keep an entry alive. The caller's own entry was skipped earlier, so
    // it is not expired here.
    if (updated->UnixNano() < now.UnixNano() - ttl || updated->UnixNano() > now.UnixNano() + ttl) {
      (void)root->Remove(name);
      continue;
    }
    node.display_name = json::GetString(*parsed, "display_name");
    node.device_name = json::GetString(*parsed, "device_name");
    node.avatar_url = json::GetString(*parsed, "avatar_url");
    node.endpoint = json::GetString(*parsed, "endpoint");
    node.cert_fingerprint = json::GetString(*parsed, "cert_fingerprint");
    node.last_seen_at = *updated;
    // Local entries must point to loopback and carry a fingerprint equal to their id. Others are
    // skipped but stay on disk.
    if (!str::StartsWith(node.endpoint, "https://127.0.0.1:") || node.cert_fingerprint != node.node_id) continue;
    found.push_back(std::move(node));
  }
  closedir(folder);
  return found;
}

}  // namespace orv::lan
