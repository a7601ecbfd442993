// The desktop pet: a small always-on-top window with the assistant's avatar and its menu.
#include "desktop/app.h"
#include "desktop/files.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

// ShowPetWindow places the window by fixed offsets, so a change of size here also changes its
// margins to the screen edges.
constexpr int kPetWidth = 176;
constexpr int kPetHeight = 202;

}  // namespace

Json ToJson(const PetConfig& c) {
  return Json{{"session_id", c.session_id}, {"name", c.name}, {"avatar_url", c.avatar_url}, {"color", c.color}};
}

// Each field is assigned from the object, so PetConfig's default name and color do not carry over
// to the result.
PetConfig PetConfigFrom(const Json& object) {
  PetConfig c;
  c.session_id = json::GetString(object, "session_id");
  c.name = json::GetString(object, "name");
  c.avatar_url = json::GetString(object, "avatar_url");
  c.color = json::GetString(object, "color");
  return c;
}

bool LoadDesktopPetVisible(const std::string& path) {
  auto text = files::ReadFile(path, 1 << 20);
  if (!text) return false;
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    log::Out("[DesktopPet] load settings failed: " + (parsed ? std::string("not a JSON object") : parsed.error().message));
    return true;
  }
  // A valid object without "visible" hides the pet, whereas damaged text above shows it.
  return json::GetBool(*parsed, "visible", false);
}

Result<> SaveDesktopPetVisible(const std::string& path, bool visible) {
  auto text = json::Encode(Json{{"visible", visible}}, {.indent = true});
  if (!text) return Fail(text.error());
  return WriteOwnFile(path, *text, 0600);
}

bool DesktopApp::PetHasSomethingToShow(const PetConfig& c) const {
  return !str::Trim(c.session_id).empty() || !str::Trim(c.name).empty() || !str::Trim(c.avatar_url).empty();
}

bool DesktopApp::EnsurePetWindow() {
  std::call_once(pet_window_once_, [this] {
    Ui* ui = this->ui();
    pet_window_.store(ui && ui->CreateWindow(WindowId::kPet, pet_address_));
  });
  return pet_window_.load();
}

// The area is the caller's, else the main window's, else the primary screen's. The first call that
// knows one claims the placement under the lock; later calls show the window where it is, so a new
// position is kept. With no area known the flag stays unset and a later call can still place it.
void DesktopApp::ShowPetWindow(std::optional<Rect> screen) {
  if (!EnsurePetWindow()) return;
  Ui* ui = this->ui();
  if (!screen) screen = ui->WorkAreaOf(WindowId::kMain);
  if (!screen) screen = ui->PrimaryWorkArea();
  bool place = false;
  if (screen) {
    std::unique_lock lock(mu_);
    place = !pet_window_positioned_;
    pet_window_positioned_ = true;
  }
  if (place) {
    ui->Resize(WindowId::kPet, kPetWidth, kPetHeight);
    // The offsets run from the area's far corner to the window's top left, leaving 20 to the right
    // (196 - 176) and 88 below (290 - 202). An area of 1920x1080 at 0,0 gives 1724,790.
    ui->Move(WindowId::kPet, screen->x + screen->width - 196, screen->y + screen->height - 290);
  }
  ui->Show(WindowId::kPet);
}

// The trimmed config is stored and sent to the pages whether or not the pet is shown. Hiding tests
// pet_window_ instead of calling EnsurePetWindow, so it never creates a window just to hide it.
void DesktopApp::PetConfigure(const PetConfig& config) {
  PetConfig trimmed{str::Trim(config.session_id), str::Trim(config.name), str::Trim(config.avatar_url), str::Trim(config.color)};
  bool visible = false;
  {
    std::unique_lock lock(mu_);
    pet_config_ = trimmed;
    visible = pet_visible_;
  }
  if (PetHasSomethingToShow(trimmed) && visible) ShowPetWindow(std::nullopt);
  else if (Ui* ui = this->ui(); ui && pet_window_.load()) ui->Hide(WindowId::kPet);
  Emit("desktop:pet-config", ToJson(trimmed));
}

PetConfig DesktopApp::PetState() {
  std::shared_lock lock(mu_);
  return pet_config_;
}

void DesktopApp::PetActivate(const std::string& mode) {
  const std::string m = str::ToLower(str::Trim(mode));
  // Other modes are dropped silently; " Voice " passes, being trimmed and put in lower case first.
  if (m != "voice" && m != "meeting") return;
  PetConfig config = PetState();
  SetPetMenuOpen(false);
  ShowMainWindowFocused();
  Emit("desktop:pet-action", Json{{"session_id", config.session_id}, {"mode", m}});
}

void DesktopApp::SetPetMenuOpen(bool open) {
  {
    std::unique_lock lock(mu_);
    // An unchanged state sends no event, so pages hear of real changes only.
    if (pet_menu_open_ == open) return;
    pet_menu_open_ = open;
  }
  Emit("desktop:pet-menu", Json{{"open", open}});
}

void DesktopApp::PetSetMenuOpen(bool open) { SetPetMenuOpen(open); }

void DesktopApp::PetToggleMenu() {
  bool open = false;
  {
    std::shared_lock lock(mu_);
    open = pet_menu_open_;
  }
  SetPetMenuOpen(!open);
}

void DesktopApp::PetPressed() { PetToggleMenu(); }

void DesktopApp::PetSetVisible(bool visible) {
  PetConfig config;
  {
    std::unique_lock lock(mu_);
    pet_visible_ = visible;
    config = pet_config_;
  }
  // A failed save is only logged: the choice still holds for this run.
  if (auto saved = SaveDesktopPetVisible(options_.pet_settings_path, visible); !saved)
    log::Out("[DesktopPet] save settings failed: " + saved.error().message);
  Ui* ui = this->ui();
  if (ui && ui->HasTray()) ui->SetPetChecked(visible);
  if (!visible) {
    // The menu closes with the pet, so it does not come back open when the pet is next shown.
    SetPetMenuOpen(false);
    if (ui && pet_window_.load()) ui->Hide(WindowId::kPet);
    return;
  }
  if (PetHasSomethingToShow(config)) ShowPetWindow(std::nullopt);
}

void DesktopApp::TrayTogglePet() {
  bool visible = false;
  {
    std::shared_lock lock(mu_);
    visible = pet_visible_;
  }
  PetSetVisible(!visible);
}

}  // namespace orv::desktop
