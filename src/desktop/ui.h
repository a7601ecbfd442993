#pragma once
// What the shell's logic asks of the windowing toolkit. The GTK front implements it; tests
// put a recording stand-in in its place. Every call may come from any thread: the front runs
// window work on its main loop and waits for the answer where there is one.
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::desktop {

enum class WindowId { kMain, kPreview, kPet };

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct WindowState {
  bool exists = false;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
};

// The outcome of a file dialog: a path, a cancellation, or the dialog's own failure.
struct DialogResult {
  std::string path;
  bool cancelled = false;
  std::string error;  // empty: no error
};

struct Toast {
  std::string id;
  std::string title;     // the sender
  std::string subtitle;  // the kind of conversation
  std::string body;
  std::string session_id;
  std::string logo_path;  // empty: no logo
};

enum class TrayIcon { kPlain, kBadge };

class Ui {
 public:
  virtual ~Ui() = default;

  // Windows. The main window exists from start-up; the preview and the pet window are made on
  // first need (CreateWindow once each).
  virtual bool CreateWindow(WindowId id, const std::string& address) = 0;
  virtual WindowState State(WindowId id) = 0;
  virtual void Show(WindowId id) = 0;  // un-minimises, then shows
  virtual void Hide(WindowId id) = 0;
  virtual void Focus(WindowId id) = 0;
  virtual void Minimize(WindowId id) = 0;
  virtual void ToggleMaximize(WindowId id) = 0;
  virtual void SetAlwaysOnTop(WindowId id, bool on) = 0;
  virtual Rect Bounds(WindowId id) = 0;
  virtual void Move(WindowId id, int x, int y) = 0;
  virtual void Resize(WindowId id, int width, int height) = 0;
  // The work area of the monitor a window is on; nullopt when the window is not placed.
  virtual std::optional<Rect> WorkAreaOf(WindowId id) = 0;
  virtual std::optional<Rect> PrimaryWorkArea() = 0;
  // The smallest rectangle holding every monitor; nullopt when there is none.
  virtual std::optional<Rect> ScreensArea() = 0;
  // Sends an event to the pages of every window.
  virtual void Emit(const std::string& event, const Json& data) = 0;

  // Dialogs, owned by the main window.
  virtual DialogResult SelectDirectory(const std::string& title) = 0;
  virtual DialogResult SaveFile(const std::string& title, const std::string& proposed_name) = 0;

  // The tray icon: both pictures given once; the tooltip shows as its title.
  virtual bool CreateTray(const std::string& tooltip, bool pet_checked) = 0;
  virtual bool HasTray() = 0;
  virtual void SetTrayIcon(TrayIcon icon) = 0;
  virtual void SetTrayTooltip(const std::string& text) = 0;
  virtual void SetPetChecked(bool checked) = 0;
  virtual void RemoveTray() = 0;

  // Desktop services.
  virtual Result<bool> ToastsAllowed() = 0;
  virtual Result<> SendToast(const Toast& toast) = 0;
  virtual void PlaySound() = 0;
  virtual Result<> SetClipboardPNG(const std::string& png) = 0;
  // The clipboard's content under a target ("text/uri-list", ...); nullopt when it has none.
  virtual std::optional<std::string> ClipboardText(const std::string& target) = 0;
  virtual Result<> PressAltA() = 0;
  virtual Result<> PortalScreenshot() = 0;

  // Ends the event loop; the shutdown callback runs on the way out.
  virtual void Quit() = 0;
};

}  // namespace orv::desktop
