/*
 * Finds the build id in the program's own loaded memory, without opening the executable. BuildId
 * has dl_iterate_phdr call ReadFromProgram, which hands note segments to BuildIdNote until one
 * yields an id.
 */
#include "platform/core/program.h"

#include <elf.h>
#include <link.h>

#include <cstring>

namespace orv::program {

namespace {

// The descriptor of the GNU build-id note among the notes of one segment, or "".
std::string BuildIdNote(const char* p, const char* end, size_t align) {
  // Rounds up to a multiple of align, which must be a power of two: with 4, 5 becomes 8 and 8
  // stays 8.
  auto padded = [align](size_t n) { return (n + align - 1) & ~(align - 1); };
  while (p + sizeof(ElfW(Nhdr)) <= end) {
    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
    const char* name = p + sizeof(ElfW(Nhdr));
    const char* desc = name + padded(note->n_namesz);
    // A length that runs past the segment ends the walk before the descriptor is read.
    if (desc + note->n_descsz > end) break;
    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
      return std::string(desc, note->n_descsz);
    p = desc + padded(note->n_descsz);
  }
  return "";
}

int ReadFromProgram(dl_phdr_info* info, size_t, void* out) {
  auto& id = *static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum && id.empty(); ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    // p_vaddr is relative to where the object was loaded, so the load address is added.
    const char* start = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
    id = BuildIdNote(start, start + segment.p_memsz, segment.p_align == 8 ? 8 : 4);
  }
  return 1;  // the program is the first object listed: stop after it
}

}  // namespace

const std::string& BuildId() {
  // Initialised once, even with several threads calling; the reference stays valid afterwards.
  static const std::string id = [] {
    std::string found;
    dl_iterate_phdr(ReadFromProgram, &found);
    return found;
  }();
  return id;
}

}  // namespace orv::program
