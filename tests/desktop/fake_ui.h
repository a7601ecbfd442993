#pragma once
// A toolkit stand-in for the shell's logic: windows as plain state, every event and toast kept,
// and a scheduler whose clock only moves when the test moves it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/icon.h"
#include "desktop/scheduler.h"
#include "desktop/ui.h"
#include "support/test_support.h"

namespace orv::desktop::test {

class ManualScheduler : public Scheduler {
 public:
  // Queues the callback and never runs it here, even with a zero delay: it waits for the next
  // Advance or RunDue. The due time is counted from the manual clock, not from real time.
  Id After(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    Id id = next_++;
    due_.push_back({now_ + delay, id, std::move(fn)});
    return id;
  }
  // An unknown id is ignored, and so is one that has already fired, because Advance erases an
  // entry before running it.
  void Cancel(Id id) override {
    std::lock_guard lock(mu_);
    std::erase_if(due_, [&](const Entry& e) { return e.id == id; });
  }
  // The returned clock reads now_ afresh on each call, so it follows later Advance calls. It
  // captures this and must not outlive the scheduler.
  ElapsedClock clock() const override {
    return ElapsedClock([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
  }
  // Moves the clock forward, running what falls due on the way in order.
  void Advance(std::chrono::milliseconds by) {
    // The end is fixed before anything runs, so callbacks that schedule more work cannot push it
    // further out.
    ElapsedClock::TimePoint until;
    {
      std::lock_guard lock(mu_);
      until = now_ + by;
    }
    for (;;) {
      // The entry is moved out under the lock and called after the lock is released. A callback
      // may then call After, Cancel or the clock; with mu_ still held that would deadlock, as the
      // mutex is not recursive.
      Entry next;
      {
        std::lock_guard lock(mu_);
        // Earliest time first; equal times go by id, which is the order in which they were
        // scheduled.
        auto it = std::min_element(due_.begin(), due_.end(), [](const Entry& a, const Entry& b) {
          return a.at != b.at ? a.at < b.at : a.id < b.id;
        });
        // The comparison is strict, so an entry due exactly at the end still runs: Advance(600)
        // fires a timer set for 600 ms. Once nothing is left up to that point, the clock jumps the
        // rest of the way.
        if (it == due_.end() || it->at > until) {
          now_ = until;
          return;
        }
        next = std::move(*it);
        due_.erase(it);
        // The clock stands at the entry's own time while its callback runs. A 600 ms timer that
        // re-arms itself therefore fires at 600 and at 1200 within one Advance(1200). The max
        // keeps the clock from going back for an entry already overdue.
        now_ = std::max(now_, next.at);
      }
      next.fn();
    }
  }
  // Runs what is due now (the background tasks started with no delay).
  void RunDue() { Advance(std::chrono::milliseconds(0)); }

 private:
  struct Entry {
    ElapsedClock::TimePoint at;
    Id id = 0;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  // A zero time point lies fifty 365-day years before this start, so it reads as long past and not
  // as now.
  ElapsedClock::TimePoint now_ = ElapsedClock::TimePoint(std::chrono::hours(24 * 365 * 50));
  std::vector<Entry> due_;
  // Ids start at 1, so 0 is never handed out.
  Id next_ = 1;
};

class FakeUi : public Ui {
 public:
  struct FakeWindow {
    WindowState state;
    Rect bounds;
    std::string address;
    bool always_on_top = false;
    int shows = 0;
  };
  struct Event {
    std::string name;
    Json data;
  };

  // The main window is there from the start, visible and focused. Other windows are absent until
  // CreateWindow adds them.
  FakeUi() {
    windows[WindowId::kMain] = FakeWindow{{.exists = true, .visible = true, .focused = true}, {0, 0, 1568, 980}, "/"};
  }

  // A second call for the same id replaces the old record, bounds and show count included, while
  // created keeps an entry for both calls.
  bool CreateWindow(WindowId id, const std::string& address) override {
    std::lock_guard lock(mu);
    created.push_back(id);
    windows[id] = FakeWindow{{.exists = true}, {}, address};
    return true;
  }
  // An absent window reads as a default WindowState, and asking does not add it to the map.
  WindowState State(WindowId id) override {
    std::lock_guard lock(mu);
    auto it = windows.find(id);
    return it == windows.end() ? WindowState{} : it->second.state;
  }
  // Restores a minimized window but does not give it focus; that takes a separate Focus call.
  void Show(WindowId id) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) {
      w->state.minimized = false;
      w->state.visible = true;
      ++w->shows;
    }
  }
  void Hide(WindowId id) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->state.visible = w->state.focused = false;
  }
  // Changes focus alone: a hidden or minimized window stays hidden or minimized.
  void Focus(WindowId id) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->state.focused = true;
  }
  // Leaves visible as it was, so code that wants to know whether the user can see the window has
  // to look at minimized too.
  void Minimize(WindowId id) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->state.minimized = true, w->state.focused = false;
  }
  void ToggleMaximize(WindowId id) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->state.maximized = !w->state.maximized;
  }
  void SetAlwaysOnTop(WindowId id, bool on) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->always_on_top = on;
  }
  Rect Bounds(WindowId id) override {
    std::lock_guard lock(mu);
    auto* w = Find(id);
    return w ? w->bounds : Rect{};
  }
  void Move(WindowId id, int x, int y) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->bounds.x = x, w->bounds.y = y;
  }
  void Resize(WindowId id, int width, int height) override {
    std::lock_guard lock(mu);
    if (auto* w = Find(id)) w->bounds.width = width, w->bounds.height = height;
  }
  // Each window gets the same answer. A test can set the field to nullopt to play a desktop that
  // reports no area.
  std::optional<Rect> WorkAreaOf(WindowId) override { return work_area; }
  std::optional<Rect> PrimaryWorkArea() override { return work_area; }
  std::optional<Rect> ScreensArea() override { return screens; }
  void Emit(const std::string& event, const Json& data) override {
    std::lock_guard lock(mu);
    events.push_back({event, data});
  }
  // Returns at once with the result the test put in dialog, which SaveFile shares.
  DialogResult SelectDirectory(const std::string& title) override {
    dialog_titles.push_back(title);
    return dialog;
  }
  DialogResult SaveFile(const std::string& title, const std::string& proposed_name) override {
    dialog_titles.push_back(title);
    proposed_names.push_back(proposed_name);
    return dialog;
  }
  bool CreateTray(const std::string& tooltip_text, bool pet_checked_now) override {
    std::lock_guard lock(mu);
    tray = true;
    tooltip = tooltip_text;
    pet_checked = pet_checked_now;
    return true;
  }
  bool HasTray() override {
    std::lock_guard lock(mu);
    return tray;
  }
  void SetTrayIcon(TrayIcon icon) override {
    std::lock_guard lock(mu);
    tray_icons.push_back(icon);
  }
  void SetTrayTooltip(const std::string& text) override {
    std::lock_guard lock(mu);
    tooltip = text;
  }
  void SetPetChecked(bool checked) override {
    std::lock_guard lock(mu);
    pet_checked = checked;
  }
  // Clears the flag alone; the last tooltip, the icon history and the pet tick stay readable.
  void RemoveTray() override {
    std::lock_guard lock(mu);
    tray = false;
  }
  // Counts each question, so a test can tell whether the app remembers the answer.
  Result<bool> ToastsAllowed() override {
    ++auth_checks;
    return toasts_allowed;
  }
  Result<> SendToast(const Toast& toast) override {
    std::lock_guard lock(mu);
    toasts.push_back(toast);
    return Ok();
  }
  void PlaySound() override { ++sounds; }
  Result<> SetClipboardPNG(const std::string& png) override {
    clipboard_png = png;
    return Ok();
  }
  std::optional<std::string> ClipboardText(const std::string& target) override {
    auto it = clipboard.find(target);
    return it == clipboard.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  Result<> PressAltA() override {
    ++alt_a;
    return Ok();
  }
  Result<> PortalScreenshot() override {
    ++portal;
    return Ok();
  }
  void Quit() override { ++quits; }

  // Copies the matches under the lock, in the order they were emitted, so the result does not
  // change when more events arrive.
  std::vector<Event> EventsNamed(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Returns a copy, so call it again after each action to see the new state. An id not yet in the
  // map gets a default entry, which stays there.
  FakeWindow Window(WindowId id) {
    std::lock_guard lock(mu);
    return windows[id];
  }
  // Replaces the whole state: flags the caller leaves out go back to their defaults. Bounds,
  // address and show count are kept.
  void SetMain(WindowState state) {
    std::lock_guard lock(mu);
    windows[WindowId::kMain].state = state;
  }

  // The methods that use this lock take it themselves, so a test must not hold it while calling
  // them.
  std::mutex mu;
  std::map<WindowId, FakeWindow> windows;
  std::vector<WindowId> created;
  std::vector<Event> events;
  std::optional<Rect> work_area = Rect{0, 0, 1920, 1040};
  std::optional<Rect> screens = Rect{0, 0, 1920, 1080};
  DialogResult dialog;
  std::vector<std::string> dialog_titles;
  std::vector<std::string> proposed_names;
  bool tray = false;
  std::string tooltip;
  bool pet_checked = false;
  std::vector<TrayIcon> tray_icons;
  bool toasts_allowed = true;
  int auth_checks = 0;
  std::vector<Toast> toasts;
  int sounds = 0;
  std::string clipboard_png;
  std::map<std::string, std::string> clipboard;
  int alt_a = 0;
  int portal = 0;
  int quits = 0;

 private:
  // The caller must hold mu. Returns null for an absent window, which lets the setters above
  // ignore it.
  FakeWindow* Find(WindowId id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : &it->second;
  }
};

// A server the shell only asks for its address and its module context.
class FakeServer : public ManagedServer {
 public:
  std::string Addr() override { return addr; }
  Result<> Shutdown(const ContextPtr&) override {
    ++shutdowns;
    return Ok();
  }
  Result<> Start() override { return Ok(); }
  const contract::ModuleContext* Context() override { return ctx; }
  int64_t SignedInUser() override { return signed_in; }

  std::string addr = "http://127.0.0.1:8006";
  // Stays null until a test lends the context of a real server; it is not owned here.
  const contract::ModuleContext* ctx = nullptr;
  int64_t signed_in = 0;
  int shutdowns = 0;
};

// A shell over the stand-ins, its settings files in a temporary folder.
struct Shell {
  // The pet file has to be on disk before the app is built below. With attach false the app is
  // built but neither gets the ui nor is started, so a test can do that itself.
  explicit Shell(const std::string& pet_file = "", bool attach = true) {
    if (!pet_file.empty()) dir.Write("desktop_pet.json", pet_file);
    DesktopOptions options;
    options.app_name = "OrvaneAI";
    options.app_icon_png = MakeAppIcon();
    options.notification_settings_path = dir.path() + "/conf/desktop_notifications.json";
    options.pet_settings_path = dir.path() + "/desktop_pet.json";
    options.logo_folder = dir.path() + "/runtime";
    options.proc_dir = dir.path() + "/proc";
    options.scheduler = &scheduler;
    // Records the command line instead of starting a process. It captures this, so a Shell must
    // stay where it was built.
    options.start_detached = [this](const std::vector<std::string>& argv) {
      started.push_back(argv);
      return Ok();
    };
    app = std::make_unique<DesktopApp>(server, options);
    if (attach) {
      app->AttachUi(&ui);
      app->Start("/#/desktop/tray-notifications", "/#/desktop/pet");
    }
  }
  // Detaches the ui while both objects are alive; this also runs when the constructor never
  // attached one.
  ~Shell() { app->AttachUi(nullptr); }

  NotificationManager& notes() { return app->notifications(); }

  ::orv::test::TempDir dir;
  ManualScheduler scheduler;
  FakeUi ui;
  FakeServer server;
  std::vector<std::vector<std::string>> started;
  // Keep this last: members are destroyed in reverse order, so the app goes first, while the
  // scheduler, ui and server it was given still exist.
  std::unique_ptr<DesktopApp> app;
};

}  // namespace orv::desktop::test
