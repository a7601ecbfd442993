/*
 * A background thread looks at the writer connection at intervals and, when nobody has used it
 * since the last look, does one small piece of work. The caller's steps go first, and free pages
 * are given back once none of them has work left. While there is work the looks come at the
 * shorter interval and the writer keeps a larger page cache, which is cut back when the work runs
 * out or the thread ends.
 */
#include "common/database/upkeep.h"

#include <fmt/format.h>

#include "common/database/database.h"
#include "platform/core/log.h"

namespace orv::database {

Result<SpaceState> ReadSpace(db::Database& db) {
  auto rows = db.Query(
      "SELECT page_count, freelist_count, auto_vacuum FROM pragma_page_count, pragma_freelist_count, "
      "pragma_auto_vacuum");
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return SpaceState{};
  const auto& r = rows->front();
  return SpaceState{r.Int("page_count"), r.Int("freelist_count"), r.Int("auto_vacuum")};
}

Upkeep::Upkeep(db::DB db, std::vector<Step> steps, UpkeepOptions options)
    : db_(std::move(db)), steps_(std::move(steps)), options_(options) {}

Upkeep::~Upkeep() { Stop(); }

void Upkeep::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  // Counts from now, so uses of the writer before the start do not make the first look find it
  // busy.
  writer_uses_ = db_->WriterStats().acquired;
  thread_ = std::thread([this] { Loop(); });
}

void Upkeep::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined after the lock is released: Loop takes the same mutex again before it can see stop_.
  if (thread_.joinable()) thread_.join();
}

bool Upkeep::WriterIdleSinceLastLook() {
  const auto stats = db_->WriterStats();
  // Both tests are needed: a transaction begun before the last look leaves the count of
  // acquisitions unchanged, but its connection is not idle.
  const bool idle = stats.acquired == writer_uses_ && stats.idle == stats.open;
  writer_uses_ = stats.acquired;
  return idle;
}

void Upkeep::Loop() {
  std::string last_failure;
  std::unique_lock lock(mu_);
  auto wait = options_.look_every;
  while (!cv_.wait_for(lock, wait, [this] { return stop_; })) {
    // The work runs without the mutex, so Stop can set its flag meanwhile; the thread ends after
    // the step in hand.
    lock.unlock();
    bool worked = false;
    if (WriterIdleSinceLastLook()) {
      auto step = RunOneStep();
      // A failure is logged once until it changes; the next idle moment tries again.
      if (!step && step.error().message != last_failure) {
        last_failure = step.error().message;
        log::Err("[Database] upkeep: " + last_failure);
      }
      worked = step && *step;
      if (worked) KeepMorePages(true);
      else if (step) KeepMorePages(false);  // nothing left to do
      writer_uses_ = db_->WriterStats().acquired;  // its own use is no request's
    }
    lock.lock();
    wait = worked ? options_.between_steps : options_.look_every;
  }
  lock.unlock();
  KeepMorePages(false);
}

void Upkeep::KeepMorePages(bool more) {
  if (more == more_pages_) return;
  more_pages_ = more;
  // SQLite reads a negative cache_size as KiB and a positive one as pages.
  const int64_t kib = more ? kStepCacheKiB : kPageCacheKiBPerConnection;
  (void)db_->Exec(fmt::format("PRAGMA cache_size = -{}", kib));
  if (!more) (void)db_->Exec("PRAGMA shrink_memory");
}

Result<bool> Upkeep::RunOneStep() {
  // Every round begins again at the first step, so a later step gets a turn only when those before
  // it report nothing to do.
  for (const Step& step : steps_) {
    auto more = step(*db_);
    if (!more) return Fail(more.error());
    if (*more) return true;
  }
  return SpaceStep();
}

Result<bool> Upkeep::SpaceStep() {
  auto space = ReadSpace(*db_);
  if (!space) return Fail(space.error());
  const bool full = space->auto_vacuum == 1;  // gives pages back at every commit itself
  if (full || space->free_pages == 0) {
    // giving_back_ marks a run in progress: the round that finds no free pages left ends it with
    // one checkpoint, and later rounds return at once.
    if (!giving_back_) return false;
    giving_back_ = false;
    // The moved pages went through the -wal: copied into the file and the -wal cut to nothing.
    if (auto cut = db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !cut) return Fail(cut.error());
    return true;
  }
  // Both limits must be met. With a share of 0.25 and 1000 pages, 250 free pages pass the second
  // test, but still fail if the minimum is 500.
  const bool worth = space->free_pages >= options_.min_free_pages &&
                     static_cast<double>(space->free_pages) >= options_.free_share * static_cast<double>(space->pages);
  // The limits only decide whether a run starts; once started it goes on below them until no page
  // is free.
  if (!giving_back_ && !worth) return false;
  giving_back_ = true;
  if (space->auto_vacuum == 2) {
    const std::string give_back = fmt::format("PRAGMA incremental_vacuum({})", options_.pages_per_unit);
    // One transaction holds the batches of a step, repeated while free pages remain and for about
    // step_aim, so the writer is let go between steps.
    auto given = db_->ImmediateTransaction([&](db::Tx& tx) -> Result<> {
      auto step = RepeatForAbout(options_.step_aim, [&]() -> Result<bool> {
        if (auto given = tx.Exec(give_back); !given) return Fail(given.error());
        auto left = tx.Query("SELECT freelist_count FROM pragma_freelist_count");
        if (!left) return Fail(left.error());
        return !left->empty() && left->front().Int("freelist_count") > 0;
      });
      if (!step) return Fail(step.error());
      return Ok();
    });
    if (!given) return Fail(given.error());
    return true;
  }
  // Made before incremental vacuum: the writer asks for it, and VACUUM makes it so.
  log::Err(fmt::format("[Database] switching to incremental vacuum: rewriting {} pages, {} of them free",
                       space->pages, space->free_pages));
  if (auto asked = db_->Exec("PRAGMA auto_vacuum = INCREMENTAL"); !asked) return Fail(asked.error());
  if (auto rewritten = db_->Exec("VACUUM"); !rewritten) return Fail(rewritten.error());
  auto after = ReadSpace(*db_);
  if (after) log::Err(fmt::format("[Database] incremental vacuum is on: {} pages", after->pages));
  return true;
}

}  // namespace orv::database
