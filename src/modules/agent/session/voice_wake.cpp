#include "modules/agent/session/session.h"

namespace orv::agent::session {

void MountVoiceWake(contract::Group&, const Module&) {}

}  // namespace orv::agent::session
