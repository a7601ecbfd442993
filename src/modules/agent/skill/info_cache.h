#pragma once
// What the listings read of each skill, kept between requests so that a listing reads and parses
// only the SKILL.md files that changed. An entry holds while the skill's folder and its SKILL.md
// are the same objects (device and inode) with the same size and change times; a file changed
// within the last moments is read again every time, since an edit in the same tick of the file
// system's clock that keeps the size would leave every key as it was.
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "modules/agent/skill/skill.h"
#include "platform/core/confined.h"

namespace orv::agent::skill {

class InfoCache {
 public:
  // The info of the library's folder (described by folder_st), read again when its SKILL.md
  // changed since it was kept; has_skill_md tells whether that file is a regular one.
  SkillInfo Get(const confined::Folder& library, const std::string& folder, const struct stat& folder_st,
                bool& has_skill_md);
  // Forgets every folder but these (the skills a listing found), so what is kept follows the
  // library.
  void KeepOnly(const std::set<std::string>& folders);
  // Skills read since the start, for tests and benches.
  size_t Reads() const;

 private:
  struct Key {
    confined::Identity folder;
    confined::Identity file;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    SkillInfo info;
  };

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  size_t reads_ = 0;
};

}  // namespace orv::agent::skill
