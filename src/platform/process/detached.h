#pragma once
// Programs that outlive the caller: a file opener, an updated copy of the caller.
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace orv::process {

// Starts argv (the program looked up on PATH unless it holds "/") in a session of its own,
// its standard streams on /dev/null, no other descriptor inherited, never waited for: a
// short-lived middle process is reaped at once, so nothing is left behind to reap. Fails when
// the program cannot be found or started.
Result<> StartDetached(const std::vector<std::string>& argv);

}  // namespace orv::process
