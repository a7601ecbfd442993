#include "modules/lan/mdns.h"

namespace orv::lan {

namespace {

// Multicast discovery is not in this build yet: the advertisement reports itself unavailable
// (the manager logs it and goes on) and a browse hears nothing, so nodes on one machine still
// find each other through the registry folder.
class Unavailable final : public Discovery {
 public:
  Result<> Advertise(const ServiceRecord&, std::optional<IPv4>) override {
    return Fail("the mDNS responder is not available in this build");
  }
  void StopAdvertising() override {}
  std::vector<BrowseResult> Browse(std::chrono::milliseconds, std::optional<IPv4>) override { return {}; }
};

}  // namespace

std::unique_ptr<Discovery> MdnsDiscovery() { return std::make_unique<Unavailable>(); }

}  // namespace orv::lan
