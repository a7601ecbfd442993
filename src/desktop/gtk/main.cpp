// orvane-desktop: the local API server with its windows, tray and notifications.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/arguments.h"
#include "app/server.h"
#include "assets/frontend.h"
#include "build_settings.h"
#include "desktop_settings.h"
#include "config/paths.h"
#include "desktop/gtk/gtk_ui.h"
#include "desktop/icon.h"
#include "desktop/shell.h"
#include "modules/lan/manager.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/memory.h"
#include "platform/core/strings.h"
#include "platform/http/server.h"
#include "platform/process/detached.h"

namespace {

using namespace orv;
using namespace orv::desktop;

int Fatal(const std::string& text) {
  log::Err(text);
  return 1;
}

std::string SelfPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : self.string();
}

// Where the updater stages a download, and the only place an update is applied from.
std::string UpdateStageDir() { return paths::Join(paths::DataDir(), "cache/update"); }

// Pictures the tray and the toasts name by path live in the user's runtime folder.
std::string IconFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::string(runtime) + "/orvane-desktop";
  return paths::Join(paths::DataDir(), "cache");
}

struct Shell {
  const assets::FrontendTree* frontend = nullptr;
  LocalServer* server = nullptr;
  DesktopApp* app = nullptr;
  bool quit_asked = false;  // a signal came before the shell could quit
  std::unique_ptr<GtkUi> ui;
  std::string app_name;
  std::string app_icon;
  int status = 0;
};

// SIGINT and SIGTERM quit as the tray's Quit does; one that comes while the server starts waits
// for the shell instead of ending the process without its clean stop.
gboolean OnQuitSignal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->app) shell->app->Quit();
  else shell->quit_asked = true;
  return G_SOURCE_CONTINUE;
}

void Activate(GtkApplication* application, Shell* shell) {
  if (shell->ui) return;
  // A signal that came while the server started is handled before any window is made.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (shell->app->IsQuitting()) {
    g_application_quit(G_APPLICATION(application));
    return;
  }
  GtkUiOptions options;
  options.application = application;
  options.app_name = shell->app_name;
  options.frontend = shell->frontend;
  options.dev_url = str::Trim(build::kDevFrontendURL);
  options.dev_tools = std::string_view(build::kDevTools) == "true";
  options.icon_folder = IconFolder();
  options.app_icon_png = shell->app_icon;
  options.unread_icon_png = shell->app->notifications().unread_icon();
#ifdef ORV_DESKTOP_PAGE_SCRIPT
  // The bridge sweep's build: the test's script runs in every page, as a hostile page's would.
  if (const char* script = std::getenv("ORV_DESKTOP_PAGE_SCRIPT"))
    if (auto text = files::ReadFile(script)) options.page_script = *text;
#endif
  shell->ui = std::make_unique<GtkUi>(*shell->app, options);
  shell->app->AttachUi(shell->ui.get());
  // Hidden windows do not keep the application; it runs until Quit.
  g_application_hold(G_APPLICATION(application));

  UpdaterOptions update;
  update.feed_url = build::kUpdateFeedURL;
  update.channel = build::kUpdateChannel;
  update.current_version = NormalizedDesktopVersion(build::kVersion);
  update.public_key_pem = build::kUpdatePublicKey;
  update.stage_dir = UpdateStageDir();
  update.executable = SelfPath();
  update.start_detached = process::StartDetached;
  if (auto configured = shell->app->ConfigureUpdater(update, std::string_view(build::kUpdateEnabled) == "true"); !configured)
    log::Out("[Update] 更新服务初始化失败: " + configured.error().message);

  const WindowAddresses addresses = WindowAddressesFor(build::kDevFrontendURL);
  shell->ui->CreateWindow(WindowId::kMain, addresses.main);
  shell->app->Start(addresses.preview, addresses.pet);
}

}  // namespace

int main(int argc, char** argv) {
  // A start by the updater applies the update and ends: no server, no window.
  if (auto apply = ApplyRequestFrom(argc, argv)) {
    auto applied = ApplyUpdate({UpdateStageDir(), SelfPath()}, *apply, std::chrono::seconds(60), process::StartDetached);
    return applied ? 0 : Fatal("[Update] " + applied.error().message);
  }
  // --help and --version are answered as the server answers them; nothing starts.
  if (auto answered = app::AnswerArguments("orvane-desktop",
                                           "the OrvaneAI desktop: the local API server on 127.0.0.1 with its\n"
                                           "windows, tray and notifications. It runs until it is quit.",
                                           argc, argv))
    return *answered;
  mem::ShapeAllocatorForServer();
  std::signal(SIGPIPE, SIG_IGN);
  if (auto raised = http::RaiseOpenFileLimit(); !raised) log::Err(raised.error().message);

  Shell shell;
  g_unix_signal_add(SIGINT, OnQuitSignal, &shell);
  g_unix_signal_add(SIGTERM, OnQuitSignal, &shell);

  const assets::FrontendTree& frontend = assets::FrontendFS();
  if (!frontend.ok) return Fatal("open embedded front end: index.html missing");
  auto server = NewManagedServer();
  if (!server) return Fatal(server.error().message);
  if (auto started = (*server)->Start(); !started) return Fatal(started.error().message);
  const mem::FreedMemoryReturner returner;

  shell.frontend = &frontend;
  shell.server = server->get();
  shell.app_name = ReadAppName(frontend);
  shell.app_icon = MakeAppIcon();

  DesktopOptions options;
  options.app_name = shell.app_name;
  options.app_icon_png = shell.app_icon;
  options.notification_settings_path = paths::Resolve("static/conf/desktop_notifications.json");
  options.pet_settings_path = paths::Resolve("static/conf/desktop_pet.json");
  options.logo_folder = IconFolder();
  options.start_detached = process::StartDetached;
  DesktopApp app(**server, options);
  shell.app = &app;
  if (shell.quit_asked) app.Quit();
  (*server)->server().SetLANMessageHandler(
      [&app](const lan::IncomingMessage& message) { HandleLanMessage(app, LanMessageFrom(message)); });

  if (!gtk_init_check(&argc, &argv)) {
    (void)(*server)->Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
    return Fatal("cannot open the display");
  }
  GtkApplication* application = gtk_application_new("org.orvane.desktop", G_APPLICATION_NON_UNIQUE);
  Connect(application, "activate", +[](GtkApplication* a, gpointer data) {
                     Activate(a, static_cast<Shell*>(data));
                   },
                   &shell);
  Connect(application, "shutdown", +[](GApplication*, gpointer data) {
                     static_cast<DesktopApp*>(data)->Shutdown();
                   },
                   &app);

  char* no_args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(application), 1, no_args);
  // The server stops in the shutdown callback; one that never ran (no activation) stops here.
  app.Shutdown();
  if (shell.ui) {
    shell.ui->DrainCalls();
    shell.ui->Close();
  }
  const int code = status == 0 ? 0 : Fatal("event loop ended with status " + std::to_string(status));
  // A bridge call may still wait on a dialog or a download; the process ends around it rather
  // than tearing down what it uses.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
