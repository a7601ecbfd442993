#pragma once
// LAN collaboration: desktops on one network find each other, prove who they are by their
// certificates, and pair with a code both owners confirm. Register makes the manager (a
// service of the module context, lan::Service), mounts "/api/lan" and installs the sign-in
// hooks that make the signed-in user the node owner.
#include "common/contract/routes.h"
#include "modules/lan/manager.h"

namespace orv::lan {

// Where the peer listener listens: "lan_peer_host" (every address when unset; an IPv6 address
// with or without its brackets, as the settings take it) at a port the system chooses.
std::string PeerListenAddress(const config::SysSettings& sys);

// Fails when the node identity cannot be read or made; the server then does not start.
Result<> Register(contract::Group root, const contract::ModuleContext& ctx);

// The manager of the server whose context this is; null before Register.
Manager* ManagerOf(const contract::ModuleContext& ctx);

}  // namespace orv::lan
