// Settings file: any bytes as "default.ini" of a configuration folder, read as the server reads
// it at start. The folder ("fuzz-settings" in the working folder) keeps the signing key the
// first read makes.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    ::mkdir("fuzz-settings", 0700);
    return std::string("fuzz-settings");
  }();
  {
    std::ofstream out(folder + "/default.ini", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)orv::config::AppConfig(folder).Load("default");
  return 0;
}
