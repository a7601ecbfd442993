#pragma once
// The runtime routes: the runtime list, a detection of the installed agents, an agent's own
// sessions for import, and each user's choice of which runtimes' roles are shown.
#include <functional>
#include <string>

#include "common/contract/context.h"
#include "common/contract/routes.h"
#include "platform/core/context.h"
#include "platform/json/json.h"

namespace orv::agent::runtime {

void Register(::orv::contract::Group group, const ::orv::contract::ModuleContext& ctx);

// Lists an external agent's own stored sessions: (runtime name, project folder, cursor) → the
// page {"sessions": [...], "next_cursor"?}. The external-agent runtime installs the real one;
// until then the request is checked and answered as not supported.
using NativeSessionLister =
    std::function<Result<Json>(const ContextPtr& ctx, const std::string& runtime, const std::string& cwd,
                               const std::string& cursor)>;
void SetNativeSessionLister(const ::orv::contract::ModuleContext& ctx, NativeSessionLister lister);

}  // namespace orv::agent::runtime
