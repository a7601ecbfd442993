#pragma once
// The shell's one state object. Its methods are the bridge the pages call; they run on worker
// threads and reach the windows only through the Ui.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/notifications.h"
#include "desktop/scheduler.h"
#include "desktop/ui.h"
#include "desktop/update.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::contract {
struct ModuleContext;
}

namespace orv::desktop {

// The local API server as the shell sees it.
class ManagedServer {
 public:
  virtual ~ManagedServer() = default;
  virtual std::string Addr() = 0;  // "http://127.0.0.1:<port>"
  virtual Result<> Shutdown(const ContextPtr& ctx) = 0;
  virtual Result<> Start() = 0;
  // The module context, for the workspace and knowledge imports; null without one.
  virtual const contract::ModuleContext* Context() = 0;
  // The user signed in on this desktop (the LAN node's owner); 0 while nobody is.
  virtual int64_t SignedInUser() = 0;
};

struct PetConfig {
  std::string session_id;
  std::string name = "AI 助手";
  std::string avatar_url;
  std::string color = "#3b82f6";
};
Json ToJson(const PetConfig& c);
PetConfig PetConfigFrom(const Json& object);

struct WindowAddresses {
  std::string main;
  std::string preview;
  std::string pet;
};
// "/", "/#/desktop/tray-notifications" and "/#/desktop/pet" on the server, or the same on the
// development front end's address when one is set.
WindowAddresses WindowAddressesFor(std::string_view dev_url);

struct DesktopOptions {
  std::string app_name;
  std::string app_icon_png;
  std::string notification_settings_path;  // static/conf/desktop_notifications.json
  std::string pet_settings_path;           // static/conf/desktop_pet.json
  std::string logo_folder;                 // where the toast logo is written
  std::string proc_dir = "/proc";
  Scheduler* scheduler = nullptr;
  // Starts a program that outlives the shell (xdg-open, the staged update).
  std::function<Result<>(const std::vector<std::string>&)> start_detached;
};

bool IsDialogCancelled(std::string_view error);
// A window's place and size held to the screens: no larger than they are, and on them.
Rect BoundedToScreens(Rect wanted, const std::optional<Rect>& screens);
// Every method the bridge answers, by name.
std::vector<std::string> BridgeMethodNames();

// Reads the pet file: missing or unreadable hides the pet, damaged JSON shows it (and logs).
bool LoadDesktopPetVisible(const std::string& path);
Result<> SaveDesktopPetVisible(const std::string& path, bool visible);

class DesktopApp {
 public:
  DesktopApp(ManagedServer& server, DesktopOptions options);
  ~DesktopApp();

  // The application exists from here on (the windows' toolkit is up).
  void AttachUi(Ui* ui);
  Ui* ui() const { return ui_.load(); }
  const std::string& app_name() const { return options_.app_name; }
  NotificationManager& notifications() { return *notifications_; }

  // Pet window (hidden) and tray; the preview window waits for its first use.
  void Start(const std::string& preview_address, const std::string& pet_address);
  // The shutdown callback: notifications, tray, then the server within 5 s.
  void Shutdown();
  bool IsQuitting();
  // The main window's close hook: true lets it close.
  bool AllowMainWindowClose();
  // Files dropped on the main window.
  void FilesDropped(const std::vector<std::string>& files, const std::optional<std::string>& target_id);
  // The tray's "显示主窗口" and its pet checkbox.
  void TrayShowMainWindow();
  void TrayTogglePet();
  // The pet window was pressed while not active.
  void PetPressed();

  // One bridge call: the method's JSON result, or its error text.
  Result<Json> Call(std::string_view method, const Json& args);

  // Bridge methods.
  void WindowMinimize();
  void WindowToggleMaximize();
  void WindowClose();
  void WindowShow();
  void WindowSetAlwaysOnTop(bool on);
  bool WindowIsAlwaysOnTop();
  bool WindowIsMaximized();
  Rect WindowGetBounds();
  void WindowSetBounds(int x, int y, int width, int height);
  Result<std::string> SelectDirectory(const std::string& title);
  Result<Json> ImportWorkspaceFiles(const std::string& session_id, const std::string& target, bool authorized,
                                    const std::vector<std::string>& paths);
  Result<Json> ImportKnowledgeFiles(const std::string& role_id, const std::string& user_id, const std::string& target,
                                    const std::vector<std::string>& paths);
  Result<bool> SaveWorkspaceFile(const std::string& session_id, const std::string& path);
  Result<> OpenPath(const std::string& path);
  Result<> ClipboardSetImage(const std::string& base64);
  Result<std::vector<std::string>> ClipboardReadFiles();
  Result<> StartSystemScreenshot();
  std::string LocalAPIBaseURL();
  void Quit();

  void PetConfigure(const PetConfig& config);
  PetConfig PetState();
  void PetActivate(const std::string& mode);
  void PetSetMenuOpen(bool open);
  void PetToggleMenu();
  void PetSetVisible(bool visible);

  // Self-update; the updater is optional (the update switch, the feed address).
  Result<> ConfigureUpdater(UpdaterOptions options, bool switch_on);
  Json UpdateInfo();
  Result<Json> CheckForUpdate();
  Result<Json> DownloadUpdate();
  Result<> RestartToUpdate();

  void HideMainWindow();
  void ShowMainWindowFocused();
  // The preview window, made on its first use (once).
  bool EnsurePreviewWindow();
  bool PreviewWindowCreated();

 private:
  bool PetHasSomethingToShow(const PetConfig& c) const;
  Result<> CheckOwnSession(const contract::ModuleContext& ctx, const std::string& session_id);
  void ShowPetWindow(std::optional<Rect> screen);
  bool EnsurePetWindow();
  void SetPetMenuOpen(bool open);
  void Emit(const std::string& event, const Json& data);
  bool UpdatesEnabled();

  ManagedServer& server_;
  DesktopOptions options_;
  std::atomic<Ui*> ui_{nullptr};
  std::unique_ptr<ThreadScheduler> own_scheduler_;
  std::unique_ptr<NotificationManager> notifications_;

  std::string preview_address_;
  std::string pet_address_;
  std::once_flag preview_window_once_;
  std::atomic<bool> preview_window_{false};
  std::once_flag pet_window_once_;
  std::atomic<bool> pet_window_{false};

  std::shared_mutex mu_;  // the pet fields, always_on_top_, quitting_
  PetConfig pet_config_;
  bool pet_visible_ = false;
  bool pet_menu_open_ = false;
  bool pet_window_positioned_ = false;
  bool always_on_top_ = false;
  bool quitting_ = false;
  bool shut_down_ = false;

  // Present once the updater is configured.
  struct UpdateState {
    std::shared_mutex mu;
    std::optional<Release> release;
    UpdateProgress progress;
    std::string err;
  };
  std::unique_ptr<Updater> updater_;
  std::unique_ptr<UpdateState> update_state_;
  std::string channel_;
};

}  // namespace orv::desktop
