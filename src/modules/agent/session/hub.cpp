#include "modules/agent/session/session.h"

namespace orv::agent::session {

class EventHub {};

std::shared_ptr<EventHub> MakeEventHub() { return std::make_shared<EventHub>(); }

void MountSessionEvents(contract::Group&, const Module&) {}

}  // namespace orv::agent::session
