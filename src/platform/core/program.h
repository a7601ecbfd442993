#pragma once
// What identifies the running program itself.
#include <string>

namespace orv::program {

// The build id the linker wrote into the executable (its GNU build-id note): the same bytes for
// the same program, other bytes once anything in it changed. Empty when the executable has none.
const std::string& BuildId();

}  // namespace orv::program
