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

LeftoverSweep::LeftoverSweep(std::vector<Place> places) {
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
  if (stamped->empty()) return;
  walk_ = std::thread([this, stamped] {
    for (const Stamped& place : *stamped) {
      const auto stop = [this] { return stop_.load(); };
      auto swept = place.all ? place.folder.SweepEntries(place.before, stop)
                             : place.folder.SweepTransients(place.before, place.deep, stop, place.shallow);
      if (!swept) log::Printf("[Start] 清理 {} 中的残留临时文件失败: {}", place.folder.path(), swept.error().message);
      else if (swept->entries > 0)
        log::Printf("[Start] 已清理 {} 中 {} 个残留临时文件 ({} 字节)", place.folder.path(), swept->entries,
                    swept->bytes);
    }
  });
}

LeftoverSweep::~LeftoverSweep() {
  stop_ = true;
  if (walk_.joinable()) walk_.join();
}

std::vector<LeftoverSweep::Place> ServerPlaces() {
  LeftoverSweep::Place statics{paths::StaticDir(), true, false, {std::string(agent::skill::kLibraryBelowStatic)}};
  std::vector<LeftoverSweep::Place> places = {std::move(statics), {paths::DataDir(), false}};
  if (auto temp = paths::PrivateTempDir()) places.push_back({*temp, false, true});
  places.push_back({paths::StaticDir() + "/exports/md2word", false, true});
  return places;
}

}  // namespace orv::app
