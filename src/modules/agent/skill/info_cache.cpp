#include "modules/agent/skill/info_cache.h"

#include <algorithm>
#include <chrono>

namespace orv::agent::skill {

namespace {

// A file changed this recently may change again within the same tick of the file system's
// clock without its keys showing it.
constexpr std::chrono::seconds kSettled{2};

int64_t Nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool Settled(const struct stat& st) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const int64_t newest = std::max(Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim));
  return now_ns - newest >= std::chrono::nanoseconds(kSettled).count();
}

}  // namespace

SkillInfo InfoCache::Get(const confined::Folder& library, const std::string& folder, const struct stat& folder_st,
                        bool& has_skill_md) {
  auto file = library.Stat(folder + "/SKILL.md");
  has_skill_md = file && S_ISREG(file->st_mode);
  // No regular SKILL.md: nothing to keep, and the read tells the defaults as it always has.
  if (!has_skill_md) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(folder);
    }
    return ReadSkillInfoIn(library, folder);
  }
  const Key key{.folder = confined::IdentityOf(folder_st),
                .file = confined::IdentityOf(*file),
                .size = file->st_size,
                .mtime_ns = Nanoseconds(file->st_mtim),
                .ctime_ns = Nanoseconds(file->st_ctim)};
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(folder);
    if (it != entries_.end() && it->second.key == key) return it->second.info;
  }
  SkillInfo info = ReadSkillInfoIn(library, folder);
  std::lock_guard lock(mu_);
  ++reads_;
  if (Settled(*file)) {
    entries_.insert_or_assign(folder, Entry{key, info});
  } else {
    entries_.erase(folder);
  }
  return info;
}

void InfoCache::KeepOnly(const std::set<std::string>& folders) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&folders](const auto& entry) { return !folders.contains(entry.first); });
}

size_t InfoCache::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace orv::agent::skill
