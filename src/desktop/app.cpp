/*
 * Carries requests from pages, tray and window hooks to the Ui, the server and the notification
 * manager, and keeps the flags that decide what closing the main window means. AttachUi stores the
 * Ui pointer and Start then makes the pet window and the tray; while the pointer is null, window
 * calls do nothing and other methods return an empty value or an error. mu_ guards the flags and
 * is released before the Ui is called. Quit sets quitting_, which lets the close hook pass, and
 * Shutdown does its work once.
 */
#include "desktop/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "desktop/clipboard.h"
#include "desktop/knowledge_import.h"
#include "modules/agent/workspace/confined_files.h"
#include "modules/agent/workspace/pathrule.h"
#include "modules/agent/workspace/private_places.h"
#include "modules/agent/workspace/workspace.h"
#include "platform/core/confined.h"
#include "platform/core/confined_copy.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

// Lets a route that begins with "/" be appended without doubling the slash: "host//" becomes
// "host", and text of slashes alone becomes empty.
std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Copies an open source into the destination in the folder the user chose (never through a
// link at its name): written beside it and put in its place whole, so a failure leaves the file
// that was there as it was.
Result<> CopyInto(int source, const std::string& destination) {
  const std::filesystem::path target(destination);
  // A bare name such as "a.txt" has no parent path, so the current folder stands in.
  auto folder = confined::Folder::OpenServerFolder(target.has_parent_path() ? target.parent_path().string() : ".");
  if (!folder) return Fail(folder.error());
  auto out = folder->StageFile(target.filename().string(), confined::Replace::kYes, 0644, confined::Permissions::kKept);
  if (!out) return Fail(out.error());
  if (auto copied = confined::CopyFd(source, out->fd()); !copied)
    return Fail(Error{0, "copy to " + destination + ": " + copied.error().message, ErrorCode::kIO});
  return out->Commit();
}

}  // namespace

// The main address keeps its trailing slash, while the other two are built on the form without it:
// "host/" gives "host/" and "host/#/desktop/pet".
WindowAddresses WindowAddressesFor(std::string_view dev_url) {
  const std::string dev = str::Trim(dev_url);
  if (dev.empty()) return {"/", "/#/desktop/tray-notifications", "/#/desktop/pet"};
  const std::string base = TrimRightSlashes(dev);
  return {dev, base + "/#/desktop/tray-notifications", base + "/#/desktop/pet"};
}

// Compares the whole text, so a longer error that merely mentions a cancel still counts as a
// failure.
bool IsDialogCancelled(std::string_view error) {
  const std::string text = str::ToLower(str::Trim(error));
  return text == "cancelled by user" || text == "canceled by user";
}

// The scheduler has to be settled before the NotificationManager is built, since the pointer is
// dereferenced there. own_scheduler_ is filled only when the caller passed none; a scheduler that
// was passed in stays the caller's to stop.
DesktopApp::DesktopApp(ManagedServer& server, DesktopOptions options) : server_(server), options_(std::move(options)) {
  if (!options_.scheduler) {
    own_scheduler_ = std::make_unique<ThreadScheduler>();
    options_.scheduler = own_scheduler_.get();
  }
  pet_visible_ = LoadDesktopPetVisible(options_.pet_settings_path);
  notifications_ = std::make_unique<NotificationManager>(*this, options_.notification_settings_path, options_.app_icon_png,
                                                         options_.logo_folder, *options_.scheduler);
}

// Members are destroyed in reverse order of declaration, which would take notifications_ before
// own_scheduler_; the explicit reset turns that order round.
DesktopApp::~DesktopApp() {
  // Pending timers reach into the manager: they stop before it goes.
  own_scheduler_.reset();
}

void DesktopApp::AttachUi(Ui* ui) { ui_.store(ui); }

void DesktopApp::Start(const std::string& preview_address, const std::string& pet_address) {
  preview_address_ = preview_address;
  pet_address_ = pet_address;
  // AttachUi has to come before this: EnsurePetWindow makes its one attempt through call_once, and
  // an attempt without a Ui leaves pet_window_ false from then on.
  EnsurePetWindow();
  Ui* ui = this->ui();
  if (!ui || ui->HasTray()) return;
  bool pet_visible = false;
  {
    std::shared_lock lock(mu_);
    pet_visible = pet_visible_;
  }
  ui->CreateTray(options_.app_name, pet_visible);
}

void DesktopApp::Shutdown() {
  {
    std::unique_lock lock(mu_);
    if (shut_down_) return;
    // Set under the lock before the work begins, so a repeated or concurrent call returns at once,
    // possibly while the first is still stopping things.
    shut_down_ = true;
  }
  notifications_->Stop();
  if (Ui* ui = this->ui()) ui->RemoveTray();
  (void)server_.Shutdown(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)));
}

bool DesktopApp::IsQuitting() {
  std::shared_lock lock(mu_);
  return quitting_;
}

// Outside a quit the close button only hides the window and the program goes on, with the pet
// shown if it is switched on.
bool DesktopApp::AllowMainWindowClose() {
  if (IsQuitting()) return true;
  HideMainWindow();
  return false;
}

void DesktopApp::FilesDropped(const std::vector<std::string>& files, const std::optional<std::string>& target_id) {
  Json data = Json{{"files", files}};
  // Without a target the key is left out, not sent as null.
  if (target_id) data["target_id"] = *target_id;
  Emit("desktop:files-dropped", data);
}

void DesktopApp::TrayShowMainWindow() {
  // The tray gives no plain click; this entry does what a click would.
  notifications_->AcknowledgeAttention();
  WindowShow();
}

void DesktopApp::Emit(const std::string& event, const Json& data) {
  if (Ui* ui = this->ui()) ui->Emit(event, data);
}

// There is one attempt for the object's life: concurrent callers wait for it, and a failed
// creation or a missing Ui is remembered as false and not tried again.
bool DesktopApp::EnsurePreviewWindow() {
  std::call_once(preview_window_once_, [this] {
    Ui* ui = this->ui();
    preview_window_.store(ui && ui->CreateWindow(WindowId::kPreview, preview_address_));
  });
  return preview_window_.load();
}

bool DesktopApp::PreviewWindowCreated() { return preview_window_.load(); }

void DesktopApp::HideMainWindow() {
  Ui* ui = this->ui();
  if (!ui) return;
  // Read before the window is hidden, so that the pet can be placed on the screen the main window
  // was on.
  std::optional<Rect> screen = ui->WorkAreaOf(WindowId::kMain);
  ui->Hide(WindowId::kMain);
  bool show_pet = false;
  {
    std::shared_lock lock(mu_);
    // PetConfig's default name already satisfies this before any PetConfigure call. A session id
    // alone does not, unlike in PetHasSomethingToShow.
    show_pet = pet_visible_ && (!str::Trim(pet_config_.name).empty() || !str::Trim(pet_config_.avatar_url).empty());
  }
  if (show_pet) ShowPetWindow(screen);
}

void DesktopApp::ShowMainWindowFocused() {
  Ui* ui = this->ui();
  if (!ui) return;
  ui->Show(WindowId::kMain);
  ui->Focus(WindowId::kMain);
}

// --- bridge: windows -------------------------------------------------------------------------

void DesktopApp::WindowMinimize() {
  if (Ui* ui = this->ui()) ui->Minimize(WindowId::kMain);
}

void DesktopApp::WindowToggleMaximize() {
  if (Ui* ui = this->ui()) ui->ToggleMaximize(WindowId::kMain);
}

void DesktopApp::WindowClose() { HideMainWindow(); }

void DesktopApp::WindowShow() {
  if (Ui* ui = this->ui()) ui->Show(WindowId::kMain);
}

// The flag is recorded even without a Ui, and WindowIsAlwaysOnTop answers from it without asking
// the toolkit.
void DesktopApp::WindowSetAlwaysOnTop(bool on) {
  {
    std::unique_lock lock(mu_);
    always_on_top_ = on;
  }
  if (Ui* ui = this->ui()) ui->SetAlwaysOnTop(WindowId::kMain, on);
}

bool DesktopApp::WindowIsAlwaysOnTop() {
  std::shared_lock lock(mu_);
  return always_on_top_;
}

bool DesktopApp::WindowIsMaximized() {
  Ui* ui = this->ui();
  return ui && ui->State(WindowId::kMain).maximized;
}

Rect DesktopApp::WindowGetBounds() {
  Ui* ui = this->ui();
  if (!ui || !ui->State(WindowId::kMain).exists) return {};
  return ui->Bounds(WindowId::kMain);
}

// Size is settled first because the limits of the position depend on it. On screens of 1920x1080
// at 0,0, a window 800 wide wanted at x 1800 moves to 1120 (1920 - 800), and one 2500 wide shrinks
// to 1920 and lands at x 0.
Rect BoundedToScreens(Rect wanted, const std::optional<Rect>& screens) {
  // Without a usable area the wish passes unchanged; a width of 0 would also give clamp an upper
  // limit below its lower one, which is undefined.
  if (!screens || screens->width <= 0 || screens->height <= 0) return wanted;
  const Rect& s = *screens;
  // No larger than the screens, and placed where the screens are.
  wanted.width = std::clamp(wanted.width, 1, s.width);
  wanted.height = std::clamp(wanted.height, 1, s.height);
  // The limit is summed in 64 bits, so origin plus width cannot overflow int. The result never
  // exceeds the larger of wanted.x and s.x, so the cast back loses nothing.
  wanted.x = static_cast<int>(std::clamp<int64_t>(wanted.x, s.x, int64_t{s.x} + s.width - wanted.width));
  wanted.y = static_cast<int>(std::clamp<int64_t>(wanted.y, s.y, int64_t{s.y} + s.height - wanted.height));
  return wanted;
}

void DesktopApp::WindowSetBounds(int x, int y, int width, int height) {
  Ui* ui = this->ui();
  if (!ui) return;
  const Rect bounded = BoundedToScreens({x, y, width, height}, ui->ScreensArea());
  ui->Move(WindowId::kMain, bounded.x, bounded.y);
  ui->Resize(WindowId::kMain, bounded.width, bounded.height);
}

// --- bridge: files ---------------------------------------------------------------------------

// A page names sessions; the shell acts only on those of the user signed in here.
Result<> DesktopApp::CheckOwnSession(const contract::ModuleContext& ctx, const std::string& session_id) {
  const int64_t user = server_.SignedInUser();
  if (user <= 0) return Fail("请先登录", ErrorCode::kUnauthorized);
  // Another user's session is answered as not found, so the reply does not reveal that it exists.
  if (agent::workspace::SessionOwner(ctx, session_id) != user) return Fail("会话不存在", ErrorCode::kNotFound);
  return Ok();
}

// A cancelled dialog and a missing Ui both give an empty path, not an error, so the caller has to
// read empty as no choice made.
Result<std::string> DesktopApp::SelectDirectory(const std::string& title) {
  Ui* ui = this->ui();
  if (!ui) return std::string();
  DialogResult chosen = ui->SelectDirectory(title);
  if (chosen.cancelled || IsDialogCancelled(chosen.error)) return std::string();
  if (!chosen.error.empty()) return Fail(chosen.error);
  return chosen.path;
}

Result<Json> DesktopApp::ImportWorkspaceFiles(const std::string& session_id, const std::string& target, bool authorized,
                                              const std::vector<std::string>& paths) {
  if (str::Trim(session_id).empty()) return Fail("请先选择会话", ErrorCode::kInvalid);
  const contract::ModuleContext* ctx = server_.Context();
  if (!ctx) return Fail("桌面应用尚未初始化");
  // Ownership is settled before the import is handed the page's paths.
  if (auto own = CheckOwnSession(*ctx, session_id); !own) return Fail(own.error());
  return agent::workspace::ImportLocalFiles(*ctx, session_id, target, authorized, paths);
}

Result<Json> DesktopApp::ImportKnowledgeFiles(const std::string& role_id, const std::string& user_id,
                                              const std::string& target, const std::vector<std::string>& paths) {
  const contract::ModuleContext* ctx = server_.Context();
  if (!ctx) return Fail("桌面应用尚未初始化");
  return ImportKnowledgeLocalFiles(*ctx, server_.SignedInUser(), role_id, user_id, target, paths);
}

// Everything that can rule out the source (owner, path, file type) is checked before the dialog
// opens, so the user is not asked for a place in vain. The result is true after a finished copy
// and false when the user cancelled or chose nothing.
Result<bool> DesktopApp::SaveWorkspaceFile(const std::string& session_id, const std::string& path) {
  Ui* ui = this->ui();
  const contract::ModuleContext* ctx = server_.Context();
  if (!ui || !ctx) return Fail("桌面应用尚未初始化");
  if (auto own = CheckOwnSession(*ctx, session_id); !own) return Fail(own.error());
  auto resolved = agent::workspace::ResolveAuthorizedPathWithRoots(*ctx, session_id, path, {}, confined::kExistingRoot);
  if (!resolved) return Fail(resolved.error());
  const std::string source = resolved->abs;

  // Described and read from the folder the check held, never found again by its path.
  auto described = agent::workspace::StatAt(*resolved, agent::workspace::AtLink::kItself);
  if (!described) {
    if (described.error().Is(ErrorCode::kNotFound)) return Fail("文件不存在或已删除：" + source, ErrorCode::kNotFound);
    return Fail(described.error());
  }
  // Kept past the dialog, because its device and inode numbers are compared with the destination's
  // below.
  const struct stat source_stat = *described;
  if (!S_ISREG(source_stat.st_mode)) return Fail("只能下载普通文件", ErrorCode::kInvalid);

  DialogResult chosen = ui->SaveFile("保存文件", std::filesystem::path(source).filename().string());
  if (chosen.cancelled || IsDialogCancelled(chosen.error)) return false;
  if (!chosen.error.empty()) return Fail(chosen.error);
  if (chosen.path.empty()) return false;

  const std::string destination = agent::workspace::AbsClean(chosen.path);
  // The same file under another name (a link to it) counts as the source too: truncating the
  // destination would empty the source.
  struct stat destination_stat {};
  // Device and inode together identify a file, and stat follows links, so symbolic and hard links
  // to the source both match. For a destination that does not exist yet stat fails, and the
  // comparison of paths alone decides.
  const bool same_file = ::stat(destination.c_str(), &destination_stat) == 0 &&
                         destination_stat.st_dev == source_stat.st_dev && destination_stat.st_ino == source_stat.st_ino;
  if (destination == agent::workspace::AbsClean(source) || same_file)
    return Fail("不能覆盖正在下载的源文件", ErrorCode::kInvalid);

  // The dialog may stay open for long, so the source can vanish after the first check; that case
  // is reported here in the same words.
  auto in = agent::workspace::OpenForReadingAt(*resolved);
  if (!in) {
    if (in.error().Is(ErrorCode::kNotFound)) return Fail("文件不存在或已删除：" + source, ErrorCode::kNotFound);
    return Fail(in.error());
  }
  if (auto copied = CopyInto(in->get(), destination); !copied) return Fail(copied.error());
  return true;
}

Result<> DesktopApp::OpenPath(const std::string& path) {
  if (!options_.start_detached) return Fail("桌面应用尚未初始化");
  // An absolute path never reads as an option of the opener.
  std::error_code ec;
  // An empty path opens the current folder, and a relative "-x" under /tmp becomes "/tmp/-x".
  std::string absolute = std::filesystem::absolute(path.empty() ? "." : path, ec).string();
  if (ec) return Fail("open " + path + ": " + ec.message(), ErrorCode::kIO);
  return options_.start_detached({"xdg-open", absolute});
}

Result<> DesktopApp::ClipboardSetImage(const std::string& base64) {
  auto png = ClipboardPNGFrom(base64);
  if (!png) return Fail(png.error());
  Ui* ui = this->ui();
  if (!ui) return Fail("桌面应用尚未初始化");
  return ui->SetClipboardPNG(*png);
}

Result<std::vector<std::string>> DesktopApp::ClipboardReadFiles() {
  Ui* ui = this->ui();
  if (!ui) return std::vector<std::string>{};
  // The file manager's own format comes first and is final when present, even if it yields no
  // paths; the plain URI list is read only in its absence.
  if (auto copied = ui->ClipboardText("x-special/gnome-copied-files")) return PathsFromCopiedFiles(*copied);
  if (auto uris = ui->ClipboardText("text/uri-list")) return PathsFromURIList(*uris);
  return std::vector<std::string>{};
}

Result<> DesktopApp::StartSystemScreenshot() {
  Ui* ui = this->ui();
  if (!ui) return Fail("桌面应用尚未初始化");
  // Decided afresh on each call from the process folder: a match leads to the Alt+A key press,
  // otherwise the desktop portal takes the screenshot.
  if (WeChatRunning(options_.proc_dir)) return ui->PressAltA();
  return ui->PortalScreenshot();
}

std::string DesktopApp::LocalAPIBaseURL() { return server_.Addr(); }

void DesktopApp::Quit() {
  {
    std::unique_lock lock(mu_);
    if (quitting_) return;
    // Has to be set before the Ui is told to quit: AllowMainWindowClose would otherwise hide the
    // main window and refuse to let it close.
    quitting_ = true;
  }
  Ui* ui = this->ui();
  if (!ui) return;
  ui->Hide(WindowId::kMain);
  ui->Quit();
}

}  // namespace orv::desktop
