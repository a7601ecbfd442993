#pragma once
// Programs that tests start themselves: the process layer refuses a start without a private
// folder for the program's temporaries, so a test's programs share one folder of their own.
#include "platform/process/process.h"
#include "support/test_support.h"

namespace orv::test {

inline process::Options Opts(process::Options options) {
  static const TempDir temporaries;
  options.temp_dir = temporaries.path();
  return options;
}

}  // namespace orv::test
