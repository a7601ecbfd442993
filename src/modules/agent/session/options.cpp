#include "modules/agent/session/session.h"

namespace orv::agent::session {

void MountRuntimeOptions(contract::Group&, const Module&) {}

}  // namespace orv::agent::session
