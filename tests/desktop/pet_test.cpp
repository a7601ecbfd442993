// The desktop pet: its file, first placement, configuration, menu and activation, and the
// tray's checkbox.
#include <gtest/gtest.h>

#include "fake_ui.h"

namespace orv::desktop::test {
namespace {

// Drives the desktop shell through its tray, window and pet calls over a fake UI, then reads back
// window state, sent events and the pet's file. The fake collects events for the life of a test,
// so the expected counts cover every call made before them.
TEST(Pet, TheFileDecidesWhetherItShows) {
  struct Case {
    std::optional<std::string> file;
    bool visible;
  };
  // The fallbacks differ: no file hides the pet, a file that does not parse shows it, and a parsed
  // object without the key hides it.
  const Case cases[] = {{std::nullopt, false},
                        {"not json", true},
                        {R"({"visible": true})", true},
                        {R"({"visible": false})", false},
                        {R"({})", false}};
  for (const auto& c : cases) {
    ::orv::test::TempDir dir;
    if (c.file) dir.Write("pet.json", *c.file);
    EXPECT_EQ(LoadDesktopPetVisible(dir.Join("pet.json")), c.visible) << c.file.value_or("(none)");
  }
}

TEST(Pet, TheTrayCheckboxShowsThePetAndWritesTheFile) {
  Shell s;
  EXPECT_FALSE(s.ui.pet_checked);
  EXPECT_EQ(s.ui.created, (std::vector<WindowId>{WindowId::kPet}));  // made at start, hidden
  EXPECT_FALSE(s.ui.Window(WindowId::kPet).state.visible);

  s.app->TrayTogglePet();
  EXPECT_TRUE(s.ui.pet_checked);
  EXPECT_TRUE(s.ui.Window(WindowId::kPet).state.visible);
  EXPECT_EQ(json::Parse(::orv::test::ReadFile(s.dir.Join("desktop_pet.json")))->at("visible"), true);

  // The menu is opened first so that hiding the pet has something to close: one event for opening,
  // one for the hide.
  s.app->PetSetMenuOpen(true);
  s.app->TrayTogglePet();
  EXPECT_FALSE(s.ui.pet_checked);
  EXPECT_FALSE(s.ui.Window(WindowId::kPet).state.visible);
  auto menu = s.ui.EventsNamed("desktop:pet-menu");
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu.back().data, (Json{{"open", false}}));
}

TEST(Pet, ItIsPlacedOnceAndThenKeepsItsPlace) {
  Shell s(R"({"visible": true})");
  s.app->WindowClose();
  EXPECT_EQ(s.ui.Window(WindowId::kPet).bounds, (Rect{1724, 750, 176, 202}));
  s.ui.Move(WindowId::kPet, 100, 100);  // the user moved it
  // Hiding and showing again must not compute the first placement anew, or the user's 100, 100
  // would jump back to 1724, 750.
  s.app->WindowShow();
  s.app->WindowClose();
  EXPECT_EQ(s.ui.Window(WindowId::kPet).bounds, (Rect{100, 100, 176, 202}));
}

TEST(Pet, ConfigureTrimsShowsOrHidesAndAlwaysTellsThePage) {
  Shell s(R"({"visible": true})");
  s.app->PetConfigure(PetConfig{" s9 ", " Ada ", " /a.png ", " #fff "});
  EXPECT_EQ(ToJson(s.app->PetState()), (Json{{"session_id", "s9"}, {"name", "Ada"}, {"avatar_url", "/a.png"}, {"color", "#fff"}}));
  EXPECT_TRUE(s.ui.Window(WindowId::kPet).state.visible);

  // With the session id empty the pet hides, yet the page still gets its event, so two calls give
  // two events. The blank name arrives as an empty string.
  s.app->PetConfigure(PetConfig{"", " ", "", "#000"});
  EXPECT_FALSE(s.ui.Window(WindowId::kPet).state.visible);
  auto configs = s.ui.EventsNamed("desktop:pet-config");
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs.back().data["name"], "");
}

TEST(Pet, ActivationAndTheMenu) {
  Shell s;
  s.app->PetConfigure(PetConfig{"s1", "AI 助手", "", "#3b82f6"});
  s.ui.Hide(WindowId::kMain);
  s.app->PetSetMenuOpen(true);
  // Setting the state it already has sends nothing.
  s.app->PetSetMenuOpen(true);
  EXPECT_EQ(s.ui.EventsNamed("desktop:pet-menu").size(), 1u);

  s.app->PetActivate("chat");
  EXPECT_TRUE(s.ui.EventsNamed("desktop:pet-action").empty());
  // The mode is trimmed and lowercased before it is matched, so " Voice " is sent as "voice",
  // while "chat" above sends no action. Activation also shows the main window and closes the menu.
  s.app->PetActivate(" Voice ");
  auto actions = s.ui.EventsNamed("desktop:pet-action");
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].data, (Json{{"session_id", "s1"}, {"mode", "voice"}}));
  EXPECT_TRUE(s.ui.Window(WindowId::kMain).state.visible);
  auto menu = s.ui.EventsNamed("desktop:pet-menu");
  EXPECT_EQ(menu.back().data, (Json{{"open", false}}));

  s.app->PetPressed();  // a press while the pet is not active toggles its menu
  EXPECT_EQ(s.ui.EventsNamed("desktop:pet-menu").back().data, (Json{{"open", true}}));
}

}  // namespace
}  // namespace orv::desktop::test
