// The window model: creation on demand, unloading, the bar's text, the frame
// choice and the painted border.

#include "window/form_update.h"
#include "window/rounded_frame.h"
#include "unit/test_support.h"

namespace tuvelu::testing {
namespace {

using ::testing::ElementsAre;

class WindowTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  FormUpdate window{fake, fake};
};

TEST_F(WindowTest, EveryWindowOperationCreatesTheWindowExceptThreeThatNeverDo) {
  const std::vector<std::pair<const char*, std::function<void(FormUpdate&)>>> creating = {
      {"OpenWindow", [](FormUpdate& w) { w.OpenWindow(); }},
      {"FocusWindow", [](FormUpdate& w) { w.FocusWindow(); }},
      {"SetStatusText", [](FormUpdate& w) { w.SetStatusText("x"); }},
      {"SetStatusTop", [](FormUpdate& w) { w.SetStatusTop(360); }},
      {"ShowProgress", [](FormUpdate& w) { w.ShowProgress(true); }},
      {"SetProgressRange", [](FormUpdate& w) { w.SetProgressRange(5); }},
      {"SetProgressValue", [](FormUpdate& w) { w.SetProgressValue(5); }},
      {"SetProgressText", [](FormUpdate& w) { w.SetProgressText("{3}"); }},
      {"ResetProgressMode", [](FormUpdate& w) { w.ResetProgressMode(); }},
      {"RefreshProgress", [](FormUpdate& w) { w.RefreshProgress(); }},
      {"RefreshWindow", [](FormUpdate& w) { w.RefreshWindow(); }},
  };
  for (const auto& [name, operation] : creating) {
    FakePlatform op_fake;
    FormUpdate op_window(op_fake, op_fake);
    operation(op_window);
    EXPECT_EQ(op_fake.windows_created, 1) << name;
    EXPECT_EQ(op_fake.calls.at(0), "Window.Create") << name;
    EXPECT_EQ(op_fake.surface->shown, std::string(name) == "OpenWindow") << name;
  }
  window.UnloadWindow();
  window.PumpMessages();
  window.SetBusyCursor(true);
  EXPECT_EQ(fake.windows_created, 0);
  EXPECT_THAT(fake.calls, ElementsAre("Ui.PumpMessages", "Ui.SetBusyCursor 1"));
}

TEST_F(WindowTest, NewWindowHasTheCreationValues) {
  window.SetStatusTop(360);
  const WindowLayout& layout = fake.surface->layout;
  EXPECT_EQ(layout.title, "1");
  EXPECT_EQ(layout.client_width, 6990);
  EXPECT_EQ(layout.client_height, 1245);
  EXPECT_EQ(layout.background, (Rgb{240, 240, 240}));
  EXPECT_EQ(layout.status_rect, (TwipsRect{0, 200, 6975, 375}));
  EXPECT_EQ(layout.status_font.face, "Segoe UI");
  EXPECT_DOUBLE_EQ(layout.status_font.points, 14.25);
  EXPECT_EQ(layout.status_font.weight, 400);
  EXPECT_EQ(layout.status_text, "Tuvel - Comprobando actualizaciones");
  EXPECT_EQ(layout.progress_rect, (TwipsRect{240, 620, 6495, 300}));
  EXPECT_EQ(layout.progress_font.face, "Segoe UI Semibold");
  EXPECT_DOUBLE_EQ(layout.progress_font.points, 8.25);
  EXPECT_EQ(layout.progress_font.weight, 600);
  EXPECT_FALSE(layout.progress_visible);
  EXPECT_EQ(layout.progress_range, 1048580);
}

TEST_F(WindowTest, UnloadForgetsTheStateAndTheNextOperationStartsAfresh) {
  window.OpenWindow();
  window.SetStatusText("Tuvel - Descargando actualizaciones");
  window.ShowProgress(true);
  window.SetProgressValue(77);
  window.UnloadWindow();
  EXPECT_FALSE(window.exists());
  EXPECT_FALSE(fake.surface);

  window.SetStatusTop(360);
  ASSERT_TRUE(window.state());
  EXPECT_FALSE(window.state()->shown);
  EXPECT_EQ(window.state()->status_text, "Tuvel - Comprobando actualizaciones");
  EXPECT_FALSE(window.state()->progress_visible);
  EXPECT_EQ(window.state()->progress_value, 0);
  window.OpenWindow();
  EXPECT_TRUE(fake.surface->shown);
  EXPECT_EQ(fake.surface->status_top, 360);
  EXPECT_EQ(fake.windows_created, 2);
}

TEST_F(WindowTest, BusyPointerOutlivesTheWindow) {
  window.OpenWindow();
  window.SetBusyCursor(true);
  window.UnloadWindow();
  EXPECT_TRUE(fake.busy_cursor);
  window.SetBusyCursor(false);
  EXPECT_FALSE(fake.busy_cursor);
}

TEST(ProgressText, ReplacesThePlaceholderWithTheWholePercentage) {
  struct Case {
    const char* text_template;
    std::int32_t value;
    std::int32_t range;
    const char* text;
  };
  const Case cases[] = {
      {"{3}% descargado", 0, 1048580, "0% descargado"},
      {"{3}% descargado", 524290, 1048580, "50% descargado"},
      {"{3}% descargado", 1048579, 1048580, "99% descargado"},
      {"{3}% descargado", 1048580, 1048580, "100% descargado"},
      {"{3}% descargado", 2147483647, 2147483647, "100% descargado"},
      {"{3}% descargado", 5, 0, "0% descargado"},
      {"{3} de {3}", 1, 4, "25 de 25"},
      {"sin marcador", 1, 2, "sin marcador"},
      {"", 1, 2, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FillProgressText(c.text_template, c.value, c.range), c.text);
  }
}

TEST_F(WindowTest, ValueBeforeAnyRangeShowsZeroPercent) {
  window.SetProgressText("{3}% descargado");
  window.SetProgressValue(0);
  EXPECT_EQ(fake.surface->progress_text, "0% descargado");
  window.SetProgressRange(200);
  window.SetProgressValue(100);
  EXPECT_EQ(fake.surface->progress_text, "50% descargado");
}

// ---------------------------------------------------------------- frame

TEST(FrameChoice, WindowManagerRoundsOnlyFromBuild22100WithCompositionLocally) {
  struct Case {
    bool composition;
    bool remote;
    std::uint32_t build;
    FrameChoice choice;
  };
  const Case cases[] = {
      {true, false, 22000, FrameChoice::kCustomFrame},
      {true, false, 22099, FrameChoice::kCustomFrame},
      {true, false, 22100, FrameChoice::kWindowManagerRounding},
      {true, false, 26100, FrameChoice::kWindowManagerRounding},
      {true, true, 26100, FrameChoice::kCustomFrame},
      {false, false, 26100, FrameChoice::kCustomFrame},
      {true, false, 0, FrameChoice::kCustomFrame},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFrame(c.composition, c.remote, c.build), c.choice) << c.build;
  }
}

struct FrameCase {
  const char* name;
  std::optional<CompositionAnswer> composition;
  bool remote;
  std::optional<OsVersionAnswer> os_version;
  bool custom;
  bool region;
  bool corner_preference;
};

TEST(RoundedFrame, SetUpFollowsTheThreeAnswers) {
  const FrameCase cases[] = {
      {"Windows 11 22631", CompositionAnswer{0, true}, false, OsVersionAnswer{0, 22631}, false,
       false, true},
      {"build 22000", CompositionAnswer{0, true}, false, OsVersionAnswer{0, 22000}, true, true,
       false},
      {"remote session", CompositionAnswer{0, true}, true, OsVersionAnswer{0, 22631}, true, true,
       false},
      {"composition result code not S_OK", CompositionAnswer{1, true}, false,
       OsVersionAnswer{0, 22631}, true, true, false},
      {"composition off", CompositionAnswer{0, false}, false, OsVersionAnswer{0, 22631}, true,
       true, false},
      {"build query failing", CompositionAnswer{0, true}, false,
       OsVersionAnswer{static_cast<long>(0xC0000001), 22631}, true, true, false},
      {"composition query missing", std::nullopt, false, OsVersionAnswer{0, 22631}, false,
       false, false},
      {"build query missing", CompositionAnswer{0, true}, false, std::nullopt, false, false,
       false},
  };
  for (const FrameCase& c : cases) {
    FakePlatform fake;
    fake.composition = c.composition;
    fake.remote_session = c.remote;
    fake.os_version = c.os_version;
    FormUpdate window(fake, fake);
    window.OpenWindow();
    EXPECT_EQ(window.custom_frame(), c.custom) << c.name;
    EXPECT_EQ(fake.CallsStartingWith("Window.SetRoundRegion").size(), c.region ? 1u : 0u)
        << c.name;
    EXPECT_EQ(fake.CallsStartingWith("Window.SetRoundCornerPreference").size(),
              c.corner_preference ? 1u : 0u)
        << c.name;
    EXPECT_EQ(fake.class_style, c.custom ? 0x20008u : 0x8u) << c.name;
    EXPECT_TRUE(fake.surface->shown) << c.name;
  }
}

TEST(RoundedFrame, CustomFrameCutsTheRegionAndPaintsTheBorderOnEveryPaint) {
  FakePlatform fake;
  fake.os_version = OsVersionAnswer{0, 19045};
  FormUpdate window(fake, fake);
  window.OpenWindow();
  EXPECT_THAT(fake.CallsStartingWith("Window.SetRoundRegion"),
              ElementsAre("Window.SetRoundRegion 466x83 15"));
  // The first paint of the set-up happens before the choice: no border yet;
  // the second, after it, draws the border.
  EXPECT_THAT(fake.CallsStartingWith("Paint."),
              ElementsAre("Paint.SelectNullPen", "Paint.RoundRect 0,0,466,83 15x15 rgb(180,180,180)",
                          "Paint.RoundRect 1,1,465,82 14x14 rgb(240,240,240)", "Paint.RestorePen"));
  fake.calls.clear();
  window.RefreshWindow();
  EXPECT_EQ(fake.CallsStartingWith("Paint.").size(), 4u);

  // A second creation sets the frame up again.
  window.UnloadWindow();
  window.OpenWindow();
  EXPECT_EQ(fake.CallsStartingWith("Window.SetRoundRegion").size(), 1u);
  EXPECT_EQ(fake.CallsStartingWith("Window.SetClassStyle").size(), 1u);
  EXPECT_EQ(fake.class_style, 0x20008u);
}

TEST(RoundedFrame, PaintStepsIgnoreTheirOwnErrors) {
  FakePlatform fake;
  fake.os_version = OsVersionAnswer{0, 19045};
  FormUpdate window(fake, fake);
  window.OpenWindow();
  fake.calls.clear();
  fake.fail_when = [](const std::string& call) {
    return call == "Paint.SelectNullPen" || call.find("rgb(180") != std::string::npos;
  };
  window.RefreshWindow();
  // The outer shape failed; the inner one is still drawn, and since the pen
  // was never selected it is not put back.
  EXPECT_THAT(fake.CallsStartingWith("Paint."),
              ElementsAre("Paint.SelectNullPen", "Paint.RoundRect 0,0,466,83 15x15 rgb(180,180,180)",
                          "Paint.RoundRect 1,1,465,82 14x14 rgb(240,240,240)"));
}

TEST(RoundedFrame, WindowManagerRoundingPaintsNothing) {
  FakePlatform fake;
  FormUpdate window(fake, fake);
  window.OpenWindow();
  window.RefreshWindow();
  EXPECT_TRUE(fake.CallsStartingWith("Paint.").empty());
  EXPECT_FALSE(window.custom_frame());
}

TEST(RoundedFrame, CustomFrameSurvivesUnloadOnceChosen) {
  FakePlatform fake;
  fake.os_version = OsVersionAnswer{0, 19045};
  FormUpdate window(fake, fake);
  window.OpenWindow();
  window.UnloadWindow();
  // Later creations would choose the window manager, but the flag stays set.
  fake.os_version = OsVersionAnswer{0, 22631};
  window.OpenWindow();
  EXPECT_TRUE(window.custom_frame());
  EXPECT_EQ(fake.CallsStartingWith("Window.SetRoundCornerPreference").size(), 1u);
}

}  // namespace
}  // namespace tuvelu::testing
