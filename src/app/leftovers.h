#pragma once
// What a crash or a kill left of the file kit's work in the server's own places: staged
// temporaries, installs and removals (confined::IsTransient). The start stamps its instant on the
// file system's own clock, then sweeps in the background whatever was last changed before it, so
// that nothing this server writes is touched and no start waits for a walk of the data folder.
// A server that stopped cleanly after a whole sweep leaves a mark in the data folder: the next
// start takes it away and walks only the places swept whole (their own entries), not every
// folder of every session, since nothing was left half written.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/confined.h"

namespace orv::app {

class LeftoverSweep {
 public:
  struct Place {
    std::string path;
    bool deep = false;  // every folder below it, else its own entries only
    bool all = false;   // every entry in it is transient, whatever its name (its own entries)
    // With deep: folders below it (paths below it) whose own entries only are swept.
    std::vector<std::string> shallow = {};
  };
  // Places that do not exist are left out. mark_folder: where the mark of a clean stop lies
  // (none: every start walks every place).
  explicit LeftoverSweep(std::vector<Place> places, const std::string& mark_folder = {});
  // Ends the walk between two folders and waits for it.
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

  // Ends the walk (as the destructor does); for a stop that goes on with other work.
  void EndWalk();
  // Leaves the mark of a clean stop, once nothing of this server writes any more: only when
  // the walk went to its end, so a stop in the middle of it has the next start walk again.
  void MarkCleanStop() const;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> whole_{false};  // the walk went over every place
  std::optional<confined::Folder> mark_folder_;
  std::thread walk_;
};

// The name of the mark of a clean stop in the data folder.
inline constexpr std::string_view kCleanStopMark = ".stopped-cleanly";

// The server's own places: the static folder (users' content) at every depth but the skills
// library, whose own entries only are swept (a skill is staged and moved in whole and moved out
// whole, so a crash leaves nothing inside one: a start does not walk every installed skill);
// the data folder's own entries; and, whole, the private folder of temporaries (upload spills,
// export work folders, the programs' TMPDIR) and the export work folders of older versions
// under static.
std::vector<LeftoverSweep::Place> ServerPlaces();

}  // namespace orv::app
