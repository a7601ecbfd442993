#include "common/database/wal_index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace orv::database {

namespace {

// The index's header: two copies of 48 bytes, then the checkpoint's record whose first word is
// how many frames were copied into the database. Native byte order, as the writer's machine.
constexpr size_t kHeaderBytes = 48;
constexpr size_t kBackfillOffset = 96;
constexpr uint32_t kIndexVersion = 3007000;
// The -wal's header, then per frame 24 bytes of header (salts at 8) and one page; big-endian.
constexpr size_t kWalHeaderBytes = 32;
// The -wal header's first word, big-endian; its last bit names the checksums' byte order.
constexpr uint32_t kWalMagic = 0x377f0682;
constexpr size_t kFrameHeaderBytes = 24;

struct Index {
  uint32_t page_size = 0;
  uint32_t frames = 0;       // the last frame of the last commit
  uint32_t backfilled = 0;   // frames already in the database file
  unsigned char salts[8] = {};
};

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool Open() const { return fd_ >= 0; }
  bool Read(void* into, size_t n, off_t at) const {
    return fd_ >= 0 && ::pread(fd_, into, n, at) == static_cast<ssize_t>(n);
  }
  off_t Size() const { return fd_ < 0 ? 0 : ::lseek(fd_, 0, SEEK_END); }

 private:
  int fd_;
};

uint32_t BigEndianWord(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint32_t NativeWord(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The index when it is one a writer finished (both copies of the header alike, initialised).
std::optional<Index> ReadIndex(const std::string& shm) {
  ReadOnlyFile f(shm);
  unsigned char head[kBackfillOffset + 4];
  if (!f.Read(head, sizeof head, 0)) return std::nullopt;
  if (std::memcmp(head, head + kHeaderBytes, kHeaderBytes) != 0) return std::nullopt;
  if (NativeWord(head) != kIndexVersion || head[12] != 1) return std::nullopt;
  Index index;
  uint16_t page_size;
  std::memcpy(&page_size, head + 14, sizeof page_size);
  index.page_size = page_size == 1 ? 65536u : page_size;
  index.frames = NativeWord(head + 16);
  index.backfilled = NativeWord(head + kBackfillOffset);
  std::memcpy(index.salts, head + 32, sizeof index.salts);
  if (index.page_size < 512 || (index.page_size & (index.page_size - 1)) != 0) return std::nullopt;
  return index;
}

// How many of the frames the index lists the -wal still holds, each carrying the salts of its
// generation, up to the first that does not.
uint32_t FramesHeld(const ReadOnlyFile& wal, const Index& index) {
  const off_t frame_bytes = kFrameHeaderBytes + index.page_size;
  const off_t size = wal.Size();
  uint32_t held = 0;
  for (uint32_t n = 1; n <= index.frames; ++n) {
    unsigned char header[kFrameHeaderBytes];
    const off_t at = static_cast<off_t>(kWalHeaderBytes) + static_cast<off_t>(n - 1) * frame_bytes;
    if (at + frame_bytes > size || !wal.Read(header, sizeof header, at)) break;
    if (std::memcmp(header + 8, index.salts, sizeof index.salts) != 0) break;
    held = n;
  }
  return held;
}

std::string Advice(const std::string& file) {
  return fmt::format("restore {0}, {0}-wal and {0}-shm together from one copy; to start from {0} and the -wal as "
                     "they are, losing what is missing, move {0}-shm aside; nothing was changed",
                     file);
}

}  // namespace

Result<> CheckWalAgainstIndex(const std::string& file) {
  const std::string wal_path = file + "-wal";
  auto index = ReadIndex(file + "-shm");
  if (!index || index->frames <= index->backfilled) return Ok();
  ReadOnlyFile wal(wal_path);
  if (!wal.Open()) {
    if (errno != ENOENT) return Ok();
    return Fail(fmt::format("database {0}-wal is missing, while {0}-shm lists {1} frames of it not yet in {0}: {2}",
                            file, index->frames - index->backfilled, Advice(file)));
  }
  unsigned char header[kWalHeaderBytes];
  // A -wal shorter than its header, or whose header is no -wal's (zeroed), holds none of the
  // frames; another generation's -wal (salts of its own) is one the index does not describe.
  const bool has_header = wal.Read(header, sizeof header, 0) && (BigEndianWord(header) & ~1u) == kWalMagic;
  if (has_header && std::memcmp(header + 16, index->salts, sizeof index->salts) != 0) return Ok();
  const uint32_t held = has_header ? FramesHeld(wal, *index) : 0;
  if (held >= index->frames) return Ok();
  return Fail(fmt::format("database {0}-wal holds {1} of the {2} frames that {0}-shm lists: the -wal was cut short "
                          "or overwritten, or is older than the index; {3}",
                          file, held, index->frames, Advice(file)));
}

}  // namespace orv::database
