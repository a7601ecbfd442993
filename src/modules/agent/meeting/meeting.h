#pragma once
// Meetings held in a session: the routes under /sessions/{session_id}/meetings that record the
// audio and the transcript into the session's workspace and file the finished meeting in the
// memory calendar.
#include "common/contract/routes.h"

namespace orv::agent::meeting {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::meeting
