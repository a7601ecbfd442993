// The bridge's update methods over the updater.
#include <ctime>

#include "build_settings.h"
#include "desktop/app.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

// Each deadline covers the whole call, not a pause within it.
constexpr std::chrono::seconds kCheckDeadline{45};
constexpr std::chrono::hours kDownloadDeadline{2};

// The date is written with the local offset in force at the moment of publication, so daylight
// saving then, not now, counts: second 0 with an offset of 28800 becomes
// 1970-01-01T08:00:00+08:00. A missing or zero date gives an empty string.
Json ReleaseJson(const Release& r) {
  std::string published;
  if (r.published_at && !r.published_at->IsZero()) {
    const time_t seconds = static_cast<time_t>(r.published_at->Unix());
    struct tm local {};
    localtime_r(&seconds, &local);
    published = Time::FromUnix(seconds, 0, static_cast<int>(local.tm_gmtoff)).RFC3339();
  }
  return Json{{"version", r.version}, {"name", r.name}, {"notes", r.notes}, {"published_at", published}, {"size", r.artifact.size}};
}

}  // namespace

// A switch that is off or a blank feed address is a success that leaves updater_ null, which
// UpdatesEnabled then reports as off. The pointers set here have no lock, so this has to run
// before pages can call the update methods, and after AttachUi.
Result<> DesktopApp::ConfigureUpdater(UpdaterOptions options, bool switch_on) {
  if (!switch_on || str::Trim(options.feed_url).empty()) return Ok();
  if (!ui()) return Fail("桌面应用尚未初始化");
  // Read before options is moved into Create.
  channel_ = str::Trim(options.channel);
  auto updater = Updater::Create(std::move(options));
  if (!updater) return Fail(updater.error());
  updater_ = std::move(*updater);
  update_state_ = std::make_unique<UpdateState>();
  return Ok();
}

bool DesktopApp::UpdatesEnabled() { return updater_ && update_state_ && ui(); }

Json DesktopApp::UpdateInfo() {
  const bool enabled = UpdatesEnabled();
  Json info = Json{{"enabled", enabled},
                   {"current_version", NormalizedDesktopVersion(build::kVersion)},
                   {"channel", str::Trim(build::kUpdateChannel)},
                   {"platform", "linux"},
                   {"arch", BuildArch()},
                   {"state", enabled ? updater_->State() : "unconfigured"},
                   {"update_available", false}};
  UpdateProgress progress;
  std::string err;
  // update_state_ is null while updates are off, so its lock may be taken only when they are on;
  // otherwise the counters come from the default UpdateProgress.
  if (enabled) {
    std::shared_lock lock(update_state_->mu);
    if (update_state_->release) {
      info["update_available"] = true;
      info["release"] = ReleaseJson(*update_state_->release);
    }
    progress = update_state_->progress;
    err = update_state_->err;
  }
  info["downloaded_bytes"] = progress.written;
  info["total_bytes"] = progress.total;
  info["download_rate"] = progress.rate;
  if (!err.empty()) info["error"] = err;
  return info;
}

Result<Json> DesktopApp::CheckForUpdate() {
  if (!UpdatesEnabled()) return UpdateInfo();
  {
    std::unique_lock lock(update_state_->mu);
    update_state_->err.clear();
  }
  // No lock is held during the check, so UpdateInfo can still answer meanwhile. A failure records
  // its text and keeps the release found earlier.
  auto found = updater_->Check(Context::WithTimeout(Context::Background(), kCheckDeadline));
  if (!found) {
    {
      std::unique_lock lock(update_state_->mu);
      update_state_->err = found.error().message;
    }
    return Fail(found.error());
  }
  std::unique_lock lock(update_state_->mu);
  update_state_->progress = {};
  update_state_->release = *found;
  // UpdateInfo locks the same mutex, which is not recursive, so holding it across that call could
  // deadlock.
  lock.unlock();
  return UpdateInfo();
}

Result<Json> DesktopApp::DownloadUpdate() {
  if (!UpdatesEnabled()) return Fail("当前版本未启用应用更新");
  {
    std::unique_lock lock(update_state_->mu);
    update_state_->err.clear();
    update_state_->progress = {};
  }
  // The callback takes the lock for each report, so Download must be called without it; UpdateInfo
  // can then show progress while the download runs.
  auto done = updater_->Download(Context::WithTimeout(Context::Background(), kDownloadDeadline), [this](const UpdateProgress& p) {
    std::unique_lock lock(update_state_->mu);
    update_state_->progress = p;
  });
  if (!done) {
    {
      std::unique_lock lock(update_state_->mu);
      update_state_->err = done.error().message;
    }
    return Fail(done.error());
  }
  return UpdateInfo();
}

Result<> DesktopApp::RestartToUpdate() {
  if (!UpdatesEnabled()) return Fail("当前版本未启用应用更新");
  // Quit follows only a successful Restart; on failure the application keeps running and the
  // caller gets the error.
  if (auto started = updater_->Restart(); !started) return started;
  Quit();
  return Ok();
}

}  // namespace orv::desktop
