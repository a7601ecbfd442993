#include "modules/agent/session/session.h"

namespace orv::agent::session {

void MountMessages(contract::Group&, const Module&) {}

}  // namespace orv::agent::session
