#include "desktop/notifications.h"

#include <algorithm>
#include <utility>

#include "desktop/app.h"
#include "desktop/files.h"
#include "desktop/png.h"
#include "platform/core/files.h"
#include "platform/core/log.h"
#include "platform/core/strings.h"

namespace orv::desktop {

namespace {

constexpr const char* kLogoFileName = "orvane-ai-notification-logo.png";

void ReadBool(const Json& object, const char* key, bool& into) {
  if (auto it = object.find(key); it != object.end() && it->is_boolean()) into = it->get<bool>();
}

}  // namespace

Json ToJson(const NotificationSettings& s) {
  return Json{{"enabled", s.enabled},
              {"system_notification_enabled", s.system_notification_enabled},
              {"sound_enabled", s.sound_enabled},
              {"tray_flash_enabled", s.tray_flash_enabled},
              {"tray_preview_enabled", s.tray_preview_enabled},
              {"show_message_content", s.show_message_content}};
}

NotificationSettings NotificationSettingsFrom(const Json& object) {
  NotificationSettings s;
  if (!object.is_object()) return s;
  ReadBool(object, "enabled", s.enabled);
  ReadBool(object, "system_notification_enabled", s.system_notification_enabled);
  ReadBool(object, "sound_enabled", s.sound_enabled);
  ReadBool(object, "tray_flash_enabled", s.tray_flash_enabled);
  ReadBool(object, "tray_preview_enabled", s.tray_preview_enabled);
  ReadBool(object, "show_message_content", s.show_message_content);
  return s;
}

NotificationMessage NotificationMessageFrom(const Json& object) {
  NotificationMessage m;
  m.message_id = json::GetString(object, "message_id");
  m.session_id = json::GetString(object, "session_id");
  m.sender_name = json::GetString(object, "sender_name");
  m.sender_avatar = json::GetString(object, "sender_avatar");
  m.content = json::GetString(object, "content");
  m.timestamp = json::GetString(object, "timestamp");
  m.current_session = json::GetBool(object, "current_session");
  return m;
}

Json ToJson(const NotificationState& s) {
  Json items = Json::array();
  for (const auto& item : s.items) {
    items.push_back(Json{{"session_id", item.session_id},
                         {"sender_name", item.sender_name},
                         {"sender_avatar", item.sender_avatar},
                         {"content", item.content},
                         {"timestamp", item.timestamp},
                         {"unread_count", item.unread_count}});
  }
  return Json{{"settings", ToJson(s.settings)}, {"items", items}, {"total_unread", s.total_unread}, {"attention", s.attention}};
}

Rect PreviewSize(size_t entries) {
  const int n = static_cast<int>(entries);
  return Rect{0, 0, 360, entries >= 5 ? 334 : std::max(58 * n + 76, 150)};
}

std::string MakeUnreadTrayIcon(std::string_view png) {
  auto decoded = DecodePng(png);
  if (!decoded) return "";
  Image image = std::move(*decoded);
  const int s = std::min(image.width, image.height);
  const int r = std::max(s / 7, 3);
  const int m = std::max(s / 20, 1);
  const int cx = image.width - r - m;
  const int cy = r + m;
  for (int dy = -(r + 1); dy <= r + 1; ++dy) {
    for (int dx = -(r + 1); dx <= r + 1; ++dx) {
      const int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      const int d2 = dx * dx + dy * dy;
      uint8_t* p = image.At(x, y);
      if (d2 <= r * r) {
        p[0] = 244, p[1] = 63, p[2] = 94, p[3] = 255;
      } else if (d2 <= (r + 1) * (r + 1)) {
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  auto encoded = EncodePng(image);
  return encoded ? *encoded : "";
}

NotificationManager::NotificationManager(DesktopApp& owner, std::string settings_path, std::string_view app_icon_png,
                                         std::string logo_folder, Scheduler& scheduler)
    : owner_(owner),
      settings_path_(std::move(settings_path)),
      app_icon_(app_icon_png),
      logo_folder_(std::move(logo_folder)),
      scheduler_(scheduler),
      unread_icon_(MakeUnreadTrayIcon(app_icon_png)) {
  LoadSettings();
}

void NotificationManager::LoadSettings() {
  auto text = files::ReadFile(settings_path_, 1 << 20);
  if (!text) return;
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) return;
  std::lock_guard lock(mu_);
  settings_ = NotificationSettingsFrom(*parsed);
}

NotificationSettings NotificationManager::SettingsSnapshot() {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<> NotificationManager::SaveSettings(const NotificationSettings& settings) {
  auto text = json::Encode(ToJson(settings), {.indent = true});
  if (!text) return Fail(text.error());
  if (auto written = WriteOwnFile(settings_path_, *text, 0600); !written) return written;
  {
    std::lock_guard lock(mu_);
    settings_ = settings;
    if (!settings.enabled) {
      items_.clear();
      attention_ = false;
      StopFlashingLocked();
    }
  }
  if (!settings.enabled) HidePreview();
  RefreshTray();
  EmitState();
  return Ok();
}

NotificationState NotificationManager::State() {
  std::lock_guard lock(mu_);
  NotificationState s{settings_, items_, 0, attention_};
  for (const auto& item : items_) s.total_unread += item.unread_count;
  return s;
}

void NotificationManager::Push(const NotificationMessage& message) {
  const std::string session_id = str::Trim(message.session_id);
  if (session_id.empty()) return;
  // The main window is asked before the lock is taken: the toolkit answers on its own thread,
  // which may itself be waiting for this lock.
  Ui* ui = owner_.ui();
  const WindowState main = ui ? ui->State(WindowId::kMain) : WindowState{};
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = active_session_;
  }
  if (active == session_id && main.exists && main.visible && main.focused) {
    MarkRead(session_id);
    return;
  }

  bool play_sound = false, send_toast = false, flash = false;
  NotificationItem entry;
  {
    std::lock_guard lock(mu_);
    if (!settings_.enabled) return;
    if (!message.message_id.empty()) {
      if (seen_ids_.contains(message.message_id)) return;
      seen_ids_.insert(message.message_id);
      seen_order_.push_back(message.message_id);
      if (seen_order_.size() > kMaxSeenMessageIds) {
        seen_ids_.erase(seen_order_.front());
        seen_order_.pop_front();
      }
    }
    entry.session_id = session_id;
    entry.sender_name = str::Trim(message.sender_name);
    if (entry.sender_name.empty()) entry.sender_name = "新消息";
    entry.sender_avatar = str::Trim(message.sender_avatar);
    std::string content = str::Trim(message.content);
    entry.content = settings_.show_message_content && !content.empty() ? content : kHiddenContent;
    entry.timestamp = message.timestamp;
    entry.unread_count = 1;

    std::vector<NotificationItem> next{entry};
    for (const auto& item : items_) {
      if (item.session_id == session_id) next.front().unread_count += item.unread_count;
      else next.push_back(item);
    }
    if (next.size() > kMaxNotificationItems) next.resize(kMaxNotificationItems);
    items_ = std::move(next);
    entry = items_.front();
    attention_ = true;

    const auto now = scheduler_.clock().Now();
    if (settings_.sound_enabled && (!last_sound_at_ || now - *last_sound_at_ >= kSoundSpacing)) {
      last_sound_at_ = now;
      play_sound = true;
    }
    send_toast = settings_.system_notification_enabled && (!main.exists || !main.visible || main.minimized);
    flash = settings_.tray_flash_enabled;
  }

  if (send_toast) {
    scheduler_.After(std::chrono::milliseconds(0), [this, id = message.message_id, entry] { SendSystemNotification(id, entry); });
  }
  if (play_sound) {
    scheduler_.After(std::chrono::milliseconds(0), [this] {
      if (Ui* u = owner_.ui()) u->PlaySound();
    });
  }
  if (flash) StartFlashing();
  else RefreshTray();
  // The tray gives no hover: a message that calls for attention while the main window is not
  // in front opens the preview, which goes again unless the pointer visits it.
  if (!(main.exists && main.visible && main.focused)) {
    ShowPreview();
    SchedulePreviewHide(kPreviewUnvisitedDelay);
  }
  EmitState();
}

void NotificationManager::MarkRead(const std::string& session_id) {
  const std::string id = str::Trim(session_id);
  if (id.empty()) return;
  bool empty = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const NotificationItem& item) { return item.session_id == id; });
    empty = items_.empty();
    if (empty) {
      attention_ = false;
      StopFlashingLocked();
    }
  }
  if (empty) HidePreview();
  RefreshTray();
  EmitState();
}

void NotificationManager::SetActiveSession(const std::string& session_id) {
  std::lock_guard lock(mu_);
  active_session_ = str::Trim(session_id);
}

void NotificationManager::AcknowledgeAttention() {
  {
    std::lock_guard lock(mu_);
    attention_ = false;
    StopFlashingLocked();
  }
  HidePreview();
  RefreshTray();
  EmitState();
}

void NotificationManager::OpenSession(const std::string& session_id) {
  AcknowledgeAttention();
  owner_.ShowMainWindowFocused();
  if (Ui* ui = owner_.ui()) ui->Emit("desktop:open-chat-session", Json{{"session_id", session_id}});
}

void NotificationManager::ShowPreview() {
  NotificationState s = State();
  if (!s.settings.enabled || !s.settings.tray_preview_enabled || s.total_unread <= 0) return;
  Ui* ui = owner_.ui();
  if (!ui || !ui->HasTray() || !owner_.EnsurePreviewWindow()) return;
  Rect size = PreviewSize(s.items.size());
  ui->Resize(WindowId::kPreview, size.width, size.height);
  if (auto area = ui->PrimaryWorkArea()) {
    ui->Move(WindowId::kPreview, area->x + area->width - size.width - 8, area->y + 8);
  }
  ui->Show(WindowId::kPreview);
  EmitState();
}

void NotificationManager::SchedulePreviewHide(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  if (preview_hide_) scheduler_.Cancel(*preview_hide_);
  preview_hide_ = scheduler_.After(delay, [this] {
    bool hovered = false;
    {
      std::lock_guard inner(mu_);
      preview_hide_.reset();
      hovered = preview_hovered_;
    }
    if (!hovered) HidePreview();
  });
}

void NotificationManager::SetPreviewHovered(bool hovered) {
  {
    std::lock_guard lock(mu_);
    preview_hovered_ = hovered;
    if (hovered && preview_hide_) {
      scheduler_.Cancel(*preview_hide_);
      preview_hide_.reset();
    }
  }
  if (!hovered) SchedulePreviewHide();
}

void NotificationManager::HidePreview() {
  Ui* ui = owner_.ui();
  if (ui && owner_.PreviewWindowCreated()) ui->Hide(WindowId::kPreview);
}

void NotificationManager::SetTrayIcon(bool unread) {
  Ui* ui = owner_.ui();
  if (!ui || !ui->HasTray()) return;
  ui->SetTrayIcon(unread && !unread_icon_.empty() ? TrayIcon::kBadge : TrayIcon::kPlain);
}

void NotificationManager::RefreshTray() {
  NotificationState s = State();
  SetTrayIcon(s.attention && s.total_unread > 0);
  Ui* ui = owner_.ui();
  if (!ui || !ui->HasTray()) return;
  ui->SetTrayTooltip(s.total_unread == 0 ? owner_.app_name()
                                         : owner_.app_name() + " · " + std::to_string(s.total_unread) + " 条新消息");
}

void NotificationManager::StartFlashing() {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (flashing_ || !settings_.enabled || !settings_.tray_flash_enabled || !attention_ || items_.empty()) return;
    flashing_ = true;
    generation = ++flash_generation_;
  }
  SetTrayIcon(true);
  scheduler_.After(kFlashInterval, [this, generation] { FlashTick(generation, false); });
}

void NotificationManager::FlashTick(uint64_t generation, bool badge) {
  {
    std::lock_guard lock(mu_);
    if (!flashing_ || flash_generation_ != generation) return;
  }
  SetTrayIcon(badge);
  scheduler_.After(kFlashInterval, [this, generation, badge] { FlashTick(generation, !badge); });
}

void NotificationManager::StopFlashingLocked() {
  flashing_ = false;
  ++flash_generation_;
}

void NotificationManager::EmitState() {
  if (Ui* ui = owner_.ui()) ui->Emit("desktop:notification-state", ToJson(State()));
}

void NotificationManager::Stop() {
  {
    std::lock_guard lock(mu_);
    StopFlashingLocked();
    if (preview_hide_) scheduler_.Cancel(*preview_hide_);
    preview_hide_.reset();
  }
  HidePreview();
}

Result<std::string> NotificationManager::NotificationIconPath() {
  std::call_once(system_icon_once_, [this] {
    const std::string path = logo_folder_ + "/" + kLogoFileName;
    if (auto written = WriteOwnFile(path, app_icon_, 0600); !written) system_icon_err_ = written.error();
    else system_icon_path_ = path;
  });
  if (system_icon_err_) return Fail(*system_icon_err_);
  return system_icon_path_;
}

void NotificationManager::SendSystemNotification(const std::string& message_id, const NotificationItem& item) {
  Ui* ui = owner_.ui();
  if (!ui) return;
  std::call_once(system_auth_once_, [&] {
    auto allowed = ui->ToastsAllowed();
    if (!allowed) system_auth_err_ = allowed.error();
    else system_allowed_ = *allowed;
  });
  if (system_auth_err_) {
    log::Out("[Notification] 系统通知授权失败: " + system_auth_err_->message);
    return;
  }
  if (!system_allowed_) return;
  Toast toast;
  toast.id = str::Trim(message_id);
  if (toast.id.empty()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock().Now().time_since_epoch()).count();
    toast.id = "lan-" + item.session_id + "-" + std::to_string(nanos);
  }
  if (auto logo = NotificationIconPath(); logo) toast.logo_path = *logo;
  else log::Out("[Notification] 准备系统通知 Logo 失败: " + logo.error().message);
  toast.title = item.sender_name;
  toast.subtitle = "局域网私聊";
  toast.body = item.content;
  toast.session_id = item.session_id;
  if (auto sent = ui->SendToast(toast); !sent) log::Out("[Notification] 发送系统通知失败: " + sent.error().message);
}

}  // namespace orv::desktop
