#pragma once
// The size options of a benchmark: each "--<name>=N" sets its value (raised to its floor) and
// leaves argv; every other argument stays for the benchmark library.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

namespace orv::bench {

struct SizeOption {
  std::string_view name;
  int64_t* value;
  int64_t floor = std::numeric_limits<int64_t>::min();
};

inline void TakeSizeOptions(int& argc, char** argv, std::initializer_list<SizeOption> options) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool taken = false;
    for (const SizeOption& o : options) {
      const std::string prefix = "--" + std::string(o.name) + "=";
      if (!arg.starts_with(prefix)) continue;
      *o.value = std::max(o.floor, static_cast<int64_t>(std::atoll(argv[i] + prefix.size())));
      taken = true;
      break;
    }
    if (!taken) argv[kept++] = argv[i];
  }
  argc = kept;
}

}  // namespace orv::bench
