#pragma once
// Process-wide settings of the memory allocator.

namespace orv::mem {

// Long answers (a session list of thousands, a file) are built in buffers of megabytes. Left to
// itself the allocator gives such buffers back to the system at once and maps fresh pages for
// the next answer, paying a page fault per 4 KiB every time; this keeps up to 64 MiB of freed
// memory per arena for reuse and serves blocks below 32 MiB from it. Call once, early in main.
void KeepFreedMemoryForReuse();

}  // namespace orv::mem
