#pragma once
// The shell's windows, tray and desktop services on GTK 3 and WebKitGTK. Every window shows a
// page of the executable's embedded front end under the shell's own scheme ("orvane://app/");
// only those pages reach the shell, through window.orvaneDesktop.call. No call runs a nested
// loop: dialogs and the clipboard answer through the main loop while the caller waits off it,
// so a quit always ends the loop.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "assets/frontend.h"
#include "desktop/app.h"
#include "desktop/ui.h"

namespace orv::desktop {

// Connects a plain function (a capture-less lambda) to a signal.
template <class F>
void Connect(gpointer instance, const char* signal, F* handler, gpointer data) {
  g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(handler), data, nullptr, GConnectFlags(0));
}

struct GtkUiOptions {
  GtkApplication* application = nullptr;
  std::string app_name;
  const assets::FrontendTree* frontend = nullptr;  // served under the shell's own scheme
  std::string dev_url;       // the development front end, or empty
  bool dev_tools = false;
  std::string icon_folder;   // where the tray's and the toasts' pictures are written
  std::string app_icon_png;
  std::string unread_icon_png;
  // A script that runs in each window's page as the page's own would (test builds only).
  std::string page_script;
};

class GtkUi : public Ui {
 public:
  GtkUi(DesktopApp& app, GtkUiOptions options);
  ~GtkUi() override;

  // Calls fn on the main loop and waits for it; at once when already there.
  void OnMain(const std::function<void()>& fn);
  // Bridge calls and toolkit callbacks that reach the shell's logic run here, off the loop.
  void OffMain(std::function<void()> fn);
  // Waits (up to a bound) for the calls still running off the loop.
  void DrainCalls();
  // The loop has ended: calls from other threads no longer wait for it.
  void Close();

  bool CreateWindow(WindowId id, const std::string& address) override;
  WindowState State(WindowId id) override;
  void Show(WindowId id) override;
  void Hide(WindowId id) override;
  void Focus(WindowId id) override;
  void Minimize(WindowId id) override;
  void ToggleMaximize(WindowId id) override;
  void SetAlwaysOnTop(WindowId id, bool on) override;
  Rect Bounds(WindowId id) override;
  void Move(WindowId id, int x, int y) override;
  void Resize(WindowId id, int width, int height) override;
  std::optional<Rect> WorkAreaOf(WindowId id) override;
  std::optional<Rect> PrimaryWorkArea() override;
  std::optional<Rect> ScreensArea() override;
  void Emit(const std::string& event, const Json& data) override;
  DialogResult SelectDirectory(const std::string& title) override;
  DialogResult SaveFile(const std::string& title, const std::string& proposed_name) override;
  bool CreateTray(const std::string& tooltip, bool pet_checked) override;
  bool HasTray() override;
  void SetTrayIcon(TrayIcon icon) override;
  void SetTrayTooltip(const std::string& text) override;
  void SetPetChecked(bool checked) override;
  void RemoveTray() override;
  Result<bool> ToastsAllowed() override;
  Result<> SendToast(const Toast& toast) override;
  void PlaySound() override;
  Result<> SetClipboardPNG(const std::string& png) override;
  std::optional<std::string> ClipboardText(const std::string& target) override;
  Result<> PressAltA() override;
  Result<> PortalScreenshot() override;
  void Quit() override;

  // Toolkit callbacks (static trampolines reach these).
  void OnBridgeMessage(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void OnDragMessage(WebKitWebView* view);
  gboolean OnButtonPress(WindowId id, GdkEventButton* event);
  gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time);
  void OnDragData(GtkWidget* widget, GdkDragContext* context, int x, int y, GtkSelectionData* data, guint time);
  gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event);
  gboolean OnDelete(WindowId id);
  gboolean OnKey(WindowId id, GdkEventKey* event);
  void OnPageRequest(WebKitURISchemeRequest* request);

 private:
  struct Window {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
  };
  Window* Find(WindowId id);
  WindowId IdOf(GtkWidget* widget) const;
  bool IsAppPage(WebKitWebView* view) const;
  void OpenOutside(const std::string& uri);
  DialogResult RunChooser(GtkFileChooserAction action, const std::string& title, const std::string& proposed_name);
  struct OpenDialog;
  void CloseDialogs();
  // Ends the process if a quit has not ended it within 5 s.
  void ArmQuitDeadline();

  DesktopApp& app_;
  GtkUiOptions options_;
  std::string origin_;
  std::thread::id main_thread_;
  std::map<WindowId, Window> windows_;
  WindowAddresses addresses_;
  AppIndicator* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  GtkWidget* pet_item_ = nullptr;
  bool updating_pet_item_ = false;
  std::string plain_icon_path_;
  std::string badge_icon_path_;
  bool dropping_ = false;
  guint32 last_press_time_ = 0;
  int last_press_x_ = 0;
  int last_press_y_ = 0;
  std::atomic<int> calls_in_flight_{0};
  std::atomic<bool> closing_{false};
  bool notify_ready_ = false;
  std::shared_ptr<OpenDialog> dialog_;  // the one open dialog (main loop only)
  std::once_flag quit_deadline_;
};

}  // namespace orv::desktop
