#pragma once
// New-message notifications: one unread entry per session, the preview window beside the
// tray, toasts, the sound, the flashing tray icon with its unread badge, and the state the
// front end follows.
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/scheduler.h"
#include "desktop/ui.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace orv::desktop {

class DesktopApp;

struct NotificationSettings {
  bool enabled = true;
  bool system_notification_enabled = true;
  bool sound_enabled = true;
  bool tray_flash_enabled = true;
  bool tray_preview_enabled = true;
  bool show_message_content = true;
};
Json ToJson(const NotificationSettings& s);
// Reads the keys present over the defaults (all true); a key of another type keeps its default.
NotificationSettings NotificationSettingsFrom(const Json& object);

struct NotificationMessage {
  std::string message_id;
  std::string session_id;
  std::string sender_name;
  std::string sender_avatar;
  std::string content;
  std::string timestamp;
  bool current_session = false;
};
NotificationMessage NotificationMessageFrom(const Json& object);

struct NotificationItem {
  std::string session_id;
  std::string sender_name;
  std::string sender_avatar;
  std::string content;
  std::string timestamp;
  int64_t unread_count = 0;
};

struct NotificationState {
  NotificationSettings settings;
  std::vector<NotificationItem> items;
  int64_t total_unread = 0;
  bool attention = false;
};
Json ToJson(const NotificationState& s);

inline constexpr size_t kMaxNotificationItems = 20;
inline constexpr size_t kMaxSeenMessageIds = 500;
inline constexpr std::chrono::milliseconds kSoundSpacing{1200};
inline constexpr std::chrono::milliseconds kFlashInterval{600};
inline constexpr std::chrono::milliseconds kPreviewHideDelay{450};
// A preview shown for a new message goes again when the pointer never reached it.
inline constexpr std::chrono::milliseconds kPreviewUnvisitedDelay{5000};
inline constexpr const char* kHiddenContent = "收到一条新消息";

// The preview window's size for n entries.
Rect PreviewSize(size_t entries);

// The tray icon with a red unread badge in its top-right corner; empty when the icon is not a
// readable PNG.
std::string MakeUnreadTrayIcon(std::string_view png);

class NotificationManager {
 public:
  // Loads the settings file (defaults when it is missing or damaged).
  NotificationManager(DesktopApp& owner, std::string settings_path, std::string_view app_icon_png,
                      std::string logo_folder, Scheduler& scheduler);

  NotificationSettings SettingsSnapshot();
  Result<> SaveSettings(const NotificationSettings& settings);
  NotificationState State();
  void Push(const NotificationMessage& message);
  void MarkRead(const std::string& session_id);
  void SetActiveSession(const std::string& session_id);
  void OpenSession(const std::string& session_id);
  void AcknowledgeAttention();
  void ShowPreview();
  void SchedulePreviewHide(std::chrono::milliseconds delay = kPreviewHideDelay);
  void SetPreviewHovered(bool hovered);
  void HidePreview();
  void RefreshTray();
  void SetTrayIcon(bool unread);
  void EmitState();
  void Stop();

  const std::string& unread_icon() const { return unread_icon_; }
  const std::string& settings_path() const { return settings_path_; }

 private:
  void LoadSettings();
  void StartFlashing();
  void FlashTick(uint64_t generation, bool badge);
  void StopFlashingLocked();
  void SendSystemNotification(const std::string& message_id, const NotificationItem& item);
  Result<std::string> NotificationIconPath();

  DesktopApp& owner_;
  const std::string settings_path_;
  const std::string app_icon_;
  const std::string logo_folder_;
  Scheduler& scheduler_;
  const std::string unread_icon_;

  std::mutex mu_;
  NotificationSettings settings_;
  std::vector<NotificationItem> items_;
  std::set<std::string> seen_ids_;
  std::deque<std::string> seen_order_;
  bool attention_ = false;
  bool flashing_ = false;
  uint64_t flash_generation_ = 0;
  std::optional<Scheduler::Id> preview_hide_;
  bool preview_hovered_ = false;
  std::optional<ElapsedClock::TimePoint> last_sound_at_;
  std::string active_session_;

  // The toast permission and the logo file, each settled once.
  std::once_flag system_auth_once_;
  bool system_allowed_ = false;
  std::optional<Error> system_auth_err_;
  std::once_flag system_icon_once_;
  std::string system_icon_path_;
  std::optional<Error> system_icon_err_;
};

}  // namespace orv::desktop
