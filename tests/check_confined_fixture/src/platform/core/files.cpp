// An allowed function: its calls are not listed. A call added beside it in the same file is.
#include <fcntl.h>
#include <fstream>

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return {};
}

int OpenAnother(const char* path) { return ::open(path, O_RDONLY); }
