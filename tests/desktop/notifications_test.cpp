// New-message notifications: entries, repeats, limits, sound spacing, toasts, the preview, the
// tray's flashing and badge, and the settings file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/notifications.h"
#include "desktop/png.h"
#include "fake_ui.h"

namespace orv::desktop::test {
namespace {

using std::chrono::milliseconds;

// The defaults suit tests that care about the session alone. Pushes with an empty id to different
// sessions are not taken for repeats of each other, which the tests that fill the list rely on.
NotificationMessage Message(const std::string& session, const std::string& id = "", const std::string& content = "hi",
                            const std::string& sender = "Ann") {
  return NotificationMessage{.message_id = id, .session_id = session, .sender_name = sender, .content = content, .timestamp = "t"};
}

// The main window hidden, as when the user closed it: toasts and the preview apply.
struct HiddenShell : Shell {
  // Runs after Shell has attached and started the app, so the app starts with a visible window and
  // then finds it hidden. Focus is dropped too, as SetMain replaces the whole state.
  HiddenShell() { ui.SetMain({.exists = true, .visible = false}); }
};

TEST(Notifications, EntriesCountPerSessionNewestFirstAndRepeatsAreDropped) {
  HiddenShell s;
  s.notes().Push(Message("A", "m1"));
  s.notes().Push(Message("A", "m1"));  // the same message again
  s.notes().Push(Message("A", "m2"));
  s.notes().Push(Message("A", "m3"));
  s.notes().Push(Message("B", "m4"));
  NotificationState state = s.notes().State();
  // Stops the test here if the count is wrong, since the lines below index into the list.
  ASSERT_EQ(state.items.size(), 2u);
  EXPECT_EQ(state.items[0].session_id, "B");
  EXPECT_EQ(state.items[0].unread_count, 1);
  EXPECT_EQ(state.items[1].session_id, "A");
  // Four pushes went to A, but the repeated m1 does not count: m1, m2 and m3 make 3, and B's one
  // brings the total to 4.
  EXPECT_EQ(state.items[1].unread_count, 3);
  EXPECT_EQ(state.total_unread, 4);
  EXPECT_TRUE(state.attention);

  // The tooltip follows the count once the tray is refreshed (the flashing path leaves it).
  s.notes().RefreshTray();
  EXPECT_EQ(s.ui.tooltip, "OrvaneAI · 4 条新消息");
  auto emitted = s.ui.EventsNamed("desktop:notification-state");
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().data["total_unread"], 4);
}

TEST(Notifications, TheListKeepsTwentySessionsAndFiveHundredIds) {
  HiddenShell s;
  // One session more than the list holds. When s0 drops out its unread message goes with it, so
  // the total is 20 and not 21.
  for (int i = 0; i < 21; ++i) s.notes().Push(Message("s" + std::to_string(i), "", "x"));
  NotificationState state = s.notes().State();
  ASSERT_EQ(state.items.size(), 20u);
  EXPECT_EQ(state.items.back().session_id, "s1");  // s0 fell off the end
  EXPECT_EQ(state.total_unread, 20);

  HiddenShell ids;
  // The id memory holds 500, so the 501st, id500, pushes out id0. The unread count itself has no
  // such limit and reaches 501.
  for (int i = 0; i < 501; ++i) ids.notes().Push(Message("A", "id" + std::to_string(i)));
  EXPECT_EQ(ids.notes().State().total_unread, 501);
  ids.notes().Push(Message("A", "id0"));  // forgotten by now: new again
  ids.notes().Push(Message("A", "id500"));  // still remembered
  // Of the two pushes only id0 counted, which takes 501 to 502.
  EXPECT_EQ(ids.notes().State().total_unread, 502);
}

TEST(Notifications, ThePushForTheOpenSessionMarksItReadUnlessTheWindowIsAway) {
  Shell s;  // main window visible and focused
  s.notes().Push(Message("A", "m1"));
  ASSERT_EQ(s.notes().State().total_unread, 1);
  // The padded name still matches session A, so the surrounding blanks are trimmed.
  s.notes().SetActiveSession(" A ");
  s.notes().Push(Message("A", "m2"));
  // The earlier m1 is gone as well: the whole entry is cleared, not just the new message.
  EXPECT_TRUE(s.notes().State().items.empty());
  // Toasts are sent from scheduled work, so the check for none means something only after that
  // work has had its chance to run.
  s.scheduler.RunDue();
  EXPECT_TRUE(s.ui.toasts.empty());

  // The fake keeps a minimized window visible, so this shows that being minimized is enough to
  // count as away, even with session A still the active one.
  s.app->WindowMinimize();
  s.notes().Push(Message("A", "m3"));
  s.scheduler.RunDue();
  EXPECT_EQ(s.notes().State().total_unread, 1);
  ASSERT_EQ(s.ui.toasts.size(), 1u);
  EXPECT_EQ(s.ui.toasts[0].subtitle, "局域网私聊");
  EXPECT_EQ(s.ui.toasts[0].session_id, "A");
}

TEST(Notifications, SoundsAreSpacedAndTestSoundIgnoresTheSpacing) {
  // Pushes come at 0, 500 and 1200 ms. The first plays, the second is too close and stays silent,
  // and the third plays again.
  HiddenShell s;
  s.notes().Push(Message("A", "1"));
  s.scheduler.Advance(milliseconds(500));
  s.notes().Push(Message("A", "2"));
  s.scheduler.RunDue();
  EXPECT_EQ(s.ui.sounds, 1);
  s.scheduler.Advance(milliseconds(700));  // 1.2 s after the first
  s.notes().Push(Message("A", "3"));
  s.scheduler.RunDue();
  EXPECT_EQ(s.ui.sounds, 2);
  // Comes right after the third sound and still plays. No RunDue is needed, as the call plays the
  // sound itself.
  ASSERT_TRUE(s.app->Call("NotificationTestSound", Json::array()));
  EXPECT_EQ(s.ui.sounds, 3);
}

TEST(Notifications, HiddenContentAndNamelessSendersAndToastIds) {
  HiddenShell s;
  ASSERT_TRUE(s.notes().SaveSettings(NotificationSettings{.show_message_content = false}));
  s.notes().Push(Message("sess", "", "secret text", "  "));
  s.scheduler.RunDue();
  NotificationState state = s.notes().State();
  ASSERT_EQ(state.items.size(), 1u);
  EXPECT_EQ(state.items[0].content, "收到一条新消息");
  EXPECT_EQ(state.items[0].sender_name, "新消息");
  ASSERT_EQ(s.ui.toasts.size(), 1u);
  EXPECT_EQ(s.ui.toasts[0].body, "收到一条新消息");
  EXPECT_EQ(s.ui.toasts[0].title, "新消息");
  const std::string& id = s.ui.toasts[0].id;
  ASSERT_TRUE(id.starts_with("lan-sess-")) << id;
  // "lan-sess-" is 9 characters long, so the search starts right after it and finds nothing but
  // digits.
  EXPECT_EQ(id.find_first_not_of("0123456789", 9), std::string::npos) << id;
  // The logo is the app icon, written once, owner-only, under the runtime folder.
  EXPECT_EQ(s.ui.toasts[0].logo_path, s.dir.path() + "/runtime/orvane-ai-notification-logo.png");
  struct stat st {};
  ASSERT_EQ(::stat(s.ui.toasts[0].logo_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Notifications, RefusedToastsAreAskedOnceAndSendNothing) {
  HiddenShell s;
  s.ui.toasts_allowed = false;
  s.notes().Push(Message("A", "1"));
  s.notes().Push(Message("B", "2"));
  s.scheduler.RunDue();
  EXPECT_TRUE(s.ui.toasts.empty());
  // Both pushes had their work run by then, yet the permission was asked for once: the second push
  // relied on the first answer.
  EXPECT_EQ(s.ui.auth_checks, 1);
}

TEST(Notifications, SavingDisabledClearsEntriesStopsFlashingAndHidesThePreview) {
  HiddenShell s;
  s.notes().Push(Message("A", "1"));
  // Makes sure the preview is showing first, or the check that it was hidden would prove nothing.
  // It appears during Push itself, with no RunDue.
  ASSERT_TRUE(s.ui.Window(WindowId::kPreview).state.visible);
  ASSERT_TRUE(s.notes().SaveSettings(NotificationSettings{.enabled = false}));
  NotificationState state = s.notes().State();
  EXPECT_TRUE(state.items.empty());
  EXPECT_EQ(state.total_unread, 0);
  EXPECT_FALSE(state.attention);
  EXPECT_FALSE(s.ui.Window(WindowId::kPreview).state.visible);
  auto last = s.ui.EventsNamed("desktop:notification-state").back().data;
  // The page must get an empty array here, as null would not compare equal.
  EXPECT_EQ(last["items"], Json::array());
  const size_t icons = s.ui.tray_icons.size();
  // Five flash intervals of 600 ms; a timer still running would have added icons to the history.
  s.scheduler.Advance(milliseconds(3000));
  EXPECT_EQ(s.ui.tray_icons.size(), icons);  // no flashing left
  s.notes().Push(Message("A", "2"));
  EXPECT_TRUE(s.notes().State().items.empty());

  // The file holds what was saved; a file with one key keeps the others true.
  EXPECT_NE(::orv::test::ReadFile(s.notes().settings_path()).find("\"enabled\": false"), std::string::npos);
  Shell fresh;
  fresh.dir.Write("conf/desktop_notifications.json", R"({"enabled": false})");
  // The shell's own manager was built before this file existed, so a second one is built by hand
  // to load it. It is declared after fresh and so is destroyed before the app and scheduler it
  // refers to.
  NotificationManager loaded(*fresh.app, fresh.dir.path() + "/conf/desktop_notifications.json", "", "", fresh.scheduler);
  NotificationSettings read = loaded.SettingsSnapshot();
  EXPECT_FALSE(read.enabled);
  EXPECT_TRUE(read.system_notification_enabled && read.sound_enabled && read.tray_flash_enabled &&
              read.tray_preview_enabled && read.show_message_content);
}

// The badge shows at once on the push and then swaps with the plain icon every 600 ms.
TEST(Notifications, FlashingAlternatesUntilAcknowledgedAndLeavesTheEntries) {
  HiddenShell s;
  s.notes().Push(Message("A", "1"));
  ASSERT_EQ(s.ui.tray_icons.back(), TrayIcon::kBadge);
  s.scheduler.Advance(milliseconds(600));
  EXPECT_EQ(s.ui.tray_icons.back(), TrayIcon::kPlain);
  s.scheduler.Advance(milliseconds(600));
  EXPECT_EQ(s.ui.tray_icons.back(), TrayIcon::kBadge);

  s.app->TrayShowMainWindow();  // what a click on the icon does
  EXPECT_FALSE(s.notes().State().attention);
  // Acknowledging ends the flashing and hides the preview, but the message still counts as unread.
  EXPECT_EQ(s.notes().State().total_unread, 1);
  EXPECT_EQ(s.ui.tray_icons.back(), TrayIcon::kPlain);
  EXPECT_FALSE(s.ui.Window(WindowId::kPreview).state.visible);
  EXPECT_TRUE(s.ui.Window(WindowId::kMain).state.visible);
  const size_t icons = s.ui.tray_icons.size();
  // Four more intervals without a new icon show that the timer has stopped and is not just setting
  // the plain icon again.
  s.scheduler.Advance(milliseconds(2400));
  EXPECT_EQ(s.ui.tray_icons.size(), icons);
}

TEST(Notifications, PreviewSizesFollowTheEntries) {
  struct Case {
    size_t entries;
    int height;
  };
  // Each entry from the second to the fourth adds 58: 192, 250, 308. A fifth would give 366, but
  // the height stops at 334, and a single entry gets 150.
  for (Case c : {Case{1, 150}, Case{2, 192}, Case{3, 250}, Case{4, 308}, Case{5, 334}, Case{9, 334}}) {
    EXPECT_EQ(PreviewSize(c.entries), (Rect{0, 0, 360, c.height})) << c.entries;
  }
  HiddenShell s;
  for (int i = 0; i < 4; ++i) s.notes().Push(Message("s" + std::to_string(i)));
  auto preview = s.ui.Window(WindowId::kPreview);
  // The preview sits 8 pixels in from the top right corner of the fake's 1920 by 1040 work area,
  // so x is 1920 - 360 - 8 = 1552.
  EXPECT_EQ(preview.bounds, (Rect{1920 - 360 - 8, 8, 360, 308}));
  EXPECT_TRUE(preview.state.visible);

  HiddenShell off;
  ASSERT_TRUE(off.notes().SaveSettings(NotificationSettings{.tray_preview_enabled = false}));
  off.notes().Push(Message("A"));
  EXPECT_FALSE(off.ui.Window(WindowId::kPreview).state.visible);
}

TEST(Notifications, ThePreviewStaysWhileHoveredAndGoesAfterThePointerLeaves) {
  HiddenShell s;
  s.notes().Push(Message("A", "1"));
  ASSERT_TRUE(s.ui.Window(WindowId::kPreview).state.visible);
  // Never visited: it goes after five seconds.
  s.scheduler.Advance(milliseconds(4900));
  EXPECT_TRUE(s.ui.Window(WindowId::kPreview).state.visible);
  s.scheduler.Advance(milliseconds(100));
  EXPECT_FALSE(s.ui.Window(WindowId::kPreview).state.visible);

  // The new push brings the hidden preview back and starts a fresh wait for it.
  s.notes().Push(Message("A", "2"));
  s.notes().SchedulePreviewHide();  // the pointer left the tray
  s.scheduler.Advance(milliseconds(300));
  s.notes().SetPreviewHovered(true);  // ... and reached the preview in time
  // Longer than both the short wait after leaving the tray and the five seconds for an unvisited
  // preview, so hovering has to hold off both.
  s.scheduler.Advance(milliseconds(6000));
  EXPECT_TRUE(s.ui.Window(WindowId::kPreview).state.visible);
  s.notes().SetPreviewHovered(false);
  // The wait after the pointer leaves is 450 ms: still there at 449, gone one millisecond later.
  // The 300 ms used above to reach the preview falls within it.
  s.scheduler.Advance(milliseconds(449));
  EXPECT_TRUE(s.ui.Window(WindowId::kPreview).state.visible);
  s.scheduler.Advance(milliseconds(1));
  EXPECT_FALSE(s.ui.Window(WindowId::kPreview).state.visible);
}

TEST(Notifications, OpeningASessionBringsTheWindowAndTellsThePage) {
  HiddenShell s;
  s.notes().Push(Message("A", "1"));
  s.notes().OpenSession("A");
  auto main = s.ui.Window(WindowId::kMain);
  EXPECT_TRUE(main.state.visible);
  EXPECT_TRUE(main.state.focused);
  auto opened = s.ui.EventsNamed("desktop:open-chat-session");
  // Exactly one event, so the page is not told twice to open the session.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].data, (Json{{"session_id", "A"}}));
  EXPECT_EQ(s.notes().State().total_unread, 1);  // the page marks it read when it opens it
  s.notes().MarkRead("A");
  EXPECT_EQ(s.notes().State().total_unread, 0);
}

TEST(Notifications, TheBadgeIsARedDiscWithAWhiteRimInTheTopRightCorner) {
  // Decodes the finished image and checks pixels, so the test does not depend on how the PNG was
  // compressed.
  auto badge = DecodePng(MakeUnreadTrayIcon(MakeAppIcon()));
  ASSERT_TRUE(badge);
  // The coordinates below hold for a 512-pixel icon only, so another width stops the test.
  ASSERT_EQ(badge->width, 512);
  auto pixel = [&](int x, int y) {
    const uint8_t* p = badge->At(x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // r = 73, m = 25: the centre at (414, 98).
  EXPECT_EQ(pixel(414, 98), (std::vector<int>{244, 63, 94, 255}));
  // The disc includes its edge: 73 pixels from the centre is still red, and the white rim starts
  // at 74.
  EXPECT_EQ(pixel(414 + 73, 98), (std::vector<int>{244, 63, 94, 255}));
  EXPECT_EQ(pixel(414 + 74, 98), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(414, 98 - 74), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(414, 98 - 76)[3], 0);  // outside the rim: the icon's own transparent corner
  // Input that cannot be decoded gives an empty string, which callers can test for.
  EXPECT_EQ(MakeUnreadTrayIcon("not a png"), "");
}

}  // namespace
}  // namespace orv::desktop::test
