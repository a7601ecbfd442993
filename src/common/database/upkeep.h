#pragma once
// Work the database needs now and then, done at idle moments in bounded steps: fills that a
// migration left to do (a search index of older rows), tidying that deletes call for (merging a
// search index, whose deletes leave marks until then), and giving space back after deletes.
//
// A moment is idle when nothing took the write connection since the last look. One step runs
// per idle moment; the steps follow each other closely while the writer stays idle, and pause at
// once when a request writes. A step holds the writer about kStepAim: it repeats a small unit of
// work until that time has passed (the units' cost differs with the file and the machine), so a
// request that comes waits at most that long.
//
// Space: with incremental vacuum on (new databases are made so), a deleted page goes to the free
// list; once the free pages pass a share of the file, steps give them back a few pages per unit,
// until none is left, and the -wal is then checkpointed and cut to nothing. A database
// made before incremental vacuum is switched to it once, by a full VACUUM at the first idle
// moment that finds that share free: the one time it costs a whole rewrite, it also gives the free
// pages back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/database/bounded_step.h"
#include "platform/core/result.h"
#include "platform/db/db.h"

namespace orv::database {

struct UpkeepOptions {
  std::chrono::milliseconds look_every{1000};   // between looks while nothing is to do
  std::chrono::milliseconds between_steps{5};   // between steps while the writer stays idle
  std::chrono::milliseconds step_aim = kStepAim;
  int64_t pages_per_unit = 128;                 // pages one unit of a space step gives back
  double free_share = 0.10;                     // free pages that start giving back
  int64_t min_free_pages = 256;                 // below these nothing is given back
};

// What the space step found and did.
struct SpaceState {
  int64_t pages = 0;
  int64_t free_pages = 0;
  int64_t auto_vacuum = 0;  // 0 none, 1 full, 2 incremental
};
Result<SpaceState> ReadSpace(db::Database& db);

class Upkeep {
 public:
  // A step of other work: true while more is left. Asked again at every idle look, so a step
  // that finds nothing to do answers false at the cost of a read.
  using Step = std::function<Result<bool>(db::Database&)>;

  Upkeep(db::DB db, std::vector<Step> steps, UpkeepOptions options = {});
  ~Upkeep();
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;

  void Start();
  // Ends the thread after its step; no step runs after it returns.
  void Stop();

  // One step of whatever is to do (the given steps first, then space); false when nothing was.
  // For the thread, and for tests that drive it by hand.
  Result<bool> RunOneStep();

 private:
  void Loop();
  Result<bool> SpaceStep();
  // While a run of steps lasts, the writer keeps more pages: moving pages to the free ones and
  // merging the index read the same tree pages again and again (the run is twice as fast with
  // kStepCacheKiB as with the writer's usual share). Back to that share once nothing is left.
  void KeepMorePages(bool more);
  static constexpr int64_t kStepCacheKiB = 8 * 1024;
  bool WriterIdleSinceLastLook();

  db::DB db_;
  std::vector<Step> steps_;
  UpkeepOptions options_;
  bool giving_back_ = false;  // a run of space steps is under way
  bool more_pages_ = false;   // the writer keeps kStepCacheKiB
  uint64_t writer_uses_ = 0;  // the writer's hand-outs at the last look

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orv::database
