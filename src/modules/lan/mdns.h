#pragma once
// The mDNS responder and browser behind the Discovery seam.
#include <memory>

#include "modules/lan/discovery.h"

namespace orv::lan {

std::unique_ptr<Discovery> MdnsDiscovery();

}  // namespace orv::lan
