// An allowed file: its fork counts as allowed, its execv is gone, and a popen is still listed.
#include <unistd.h>

int StartDetached() {
  if (::fork() != 0) return 0;
  FILE* p = popen("ls", "r");
  return p != nullptr;
}
