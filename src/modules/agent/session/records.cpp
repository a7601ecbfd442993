#include "modules/agent/session/session.h"

namespace orv::agent::session {

void MountRecords(contract::Group&, const Module&) {}

}  // namespace orv::agent::session
