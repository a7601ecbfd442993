/*
 * Sweeps stale temporaries out of a set of folders on a background thread. The constructor takes
 * away the mark of a clean stop, opens and stamps the folders, then hands them to the thread.
 * EndWalk stops and joins it, and MarkCleanStop reads the whole_ flag the thread sets last, so it
 * belongs after EndWalk.
 */
#include "app/leftovers.h"

#include <utility>

#include "config/paths.h"
#include "modules/agent/skill/skill.h"
#include "platform/core/confined.h"
#include "platform/core/logf.h"

namespace orv::app {

namespace {

struct Stamped {
  confined::Folder folder;
  struct timespec before;
  bool deep;
  bool all;
  std::vector<std::string> shallow;
};

}  // namespace

LeftoverSweep::LeftoverSweep(std::vector<Place> places, const std::string& mark_folder) {
  if (!mark_folder.empty()) {
    if (auto folder = confined::Folder::OpenServerFolder(mark_folder)) mark_folder_ = std::move(*folder);
  }
  // The mark goes before anything is written, so a kill of this run has the next start walk.
  if (mark_folder_ && mark_folder_->Stat(kCleanStopMark) && mark_folder_->Remove(kCleanStopMark))
    std::erase_if(places, [](const Place& p) { return p.deep; });
  // Shared with the thread, which goes on using the open folders after the constructor returns.
  auto stamped = std::make_shared<std::vector<Stamped>>();
  for (auto& place : places) {
    auto folder = confined::Folder::OpenServerFolder(place.path);
    if (!folder) continue;
    auto now = folder->Stamp();
    if (!now) {
      log::Printf("[Start] 无法清理 {} 中的残留临时文件: {}", place.path, now.error().message);
      continue;
    }
    stamped->push_back(Stamped{std::move(*folder), *now, place.deep, place.all, std::move(place.shallow)});
  }
  // With nothing to sweep no thread starts, and a clean stop can still be marked.
  if (stamped->empty()) {
    whole_ = true;
    return;
  }
  walk_ = std::thread([this, stamped] {
    bool whole = true;
    for (const Stamped& place : *stamped) {
      const auto stop = [this] { return stop_.load(); };
      auto swept = place.all ? place.folder.SweepEntries(place.before, stop)
                             : place.folder.SweepTransients(place.before, place.deep, stop, place.shallow);
      if (!swept) {
        // The other places are still swept, but no mark will be left, so the next start walks the
        // deep ones again.
        whole = false;
        log::Printf("[Start] 清理 {} 中的残留临时文件失败: {}", place.folder.path(), swept.error().message);
      } else if (swept->entries > 0) {
        log::Printf("[Start] 已清理 {} 中 {} 个残留临时文件 ({} 字节)", place.folder.path(), swept->entries,
                    swept->bytes);
      }
    }
    whole_ = whole && !stop_.load();
  });
}

LeftoverSweep::~LeftoverSweep() { EndWalk(); }

// Can be called before the destructor: once joined, the thread is no longer joinable and a second
// call does nothing.
void LeftoverSweep::EndWalk() {
  stop_ = true;
  if (walk_.joinable()) walk_.join();
}

void LeftoverSweep::MarkCleanStop() const {
  if (!mark_folder_ || !whole_.load()) return;
  if (auto r = mark_folder_->ReplaceFile(kCleanStopMark, "", 0600); !r)
    log::Printf("[Stop] 无法记下正常停止: {}", r.error().message);
}

std::vector<LeftoverSweep::Place> ServerPlaces() {
  // The only deep place, so the only one dropped after a clean stop.
  LeftoverSweep::Place statics{paths::StaticDir(), true, false, {std::string(agent::skill::kLibraryBelowStatic)}};
  std::vector<LeftoverSweep::Place> places = {std::move(statics), {paths::DataDir(), false}};
  if (auto temp = paths::PrivateTempDir()) places.push_back({*temp, false, true});
  places.push_back({paths::StaticDir() + "/exports/md2word", false, true});
  return places;
}

}  // namespace orv::app
