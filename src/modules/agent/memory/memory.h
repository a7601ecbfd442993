#pragma once
// The memory module: the memory routes and the memory tools of the built-in runtime (the
// service itself is in core/memory.h).
#include "common/contract/routes.h"

namespace orv::agent::memory {

// Mounts the memory routes ("/memories" and below) and adds memory_record, memory_query and
// memory_update to the built-in runtime's tool registry.
void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

}  // namespace orv::agent::memory
