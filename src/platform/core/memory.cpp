#include "platform/core/memory.h"

#include <malloc.h>

namespace orv::mem {

void KeepFreedMemoryForReuse() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace orv::mem
