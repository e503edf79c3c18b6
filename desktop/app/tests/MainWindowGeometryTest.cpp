#include "app/MainWindowGeometry.h"

#include <gtest/gtest.h>

namespace {

// A frame as Windows draws one: 8-pixel borders and a 31-pixel title bar.
constexpr FrameInsets kFrame{8, 31, 8, 8};

WindowGeometry PlacedOn(int width, int height, const FrameInsets& frame = kFrame) {
  WindowGeometry geometry;
  PlaceMainWindow(width, height, frame, geometry);
  return geometry;
}

MonitorArea Monitor(int width, int height, int panel = 40) {
  return MonitorArea{WindowRect{0, 0, width, height}, WindowRect{0, 0, width, height - panel}};
}

TEST(MainWindowGeometryTest, ClientAreaFollowsTheFullScreenSize) {
  struct Case {
    int width;
    int height;
    int clientWidth;
    int minClientHeight;
  };
  const Case cases[] = {
      {1280, 961, 1024, 768},
      {1024, 705, 850, 580},
      {1025, 769, 1024, 768},  // just above the limits
      {1024, 768, 850, 580},   // exactly at them: not above
      {800, 600, 850, 580},
  };
  for (const Case& c : cases) {
    const WindowGeometry geometry = PlacedOn(c.width, c.height);
    EXPECT_EQ(geometry.clientWidth, c.clientWidth) << c.width << "x" << c.height;
    EXPECT_EQ(geometry.minClientHeight, c.minClientHeight) << c.width << "x" << c.height;
    EXPECT_EQ(geometry.frameWidth, 16);
    EXPECT_EQ(geometry.frameHeight, 39);
    EXPECT_EQ(geometry.windowWidth, c.clientWidth + 16);
    EXPECT_EQ(geometry.minWindowHeight, c.minClientHeight + 39);
  }
}

TEST(MainWindowGeometryTest, PlacementCentresOnlyWhereTheMarginDoesNotFit) {
  WindowGeometry geometry;
  // 1040 + 300 > 1280: centred across; 807 + 225 > 961: centred down (halves toward zero).
  EXPECT_EQ(PlaceMainWindow(1280, 961, kFrame, geometry), (WindowRect{120, 77, 1160, 884}));
  // Room on both axes: 200 and 150 from the frame's corner.
  EXPECT_EQ(PlaceMainWindow(1920, 1200, kFrame, geometry), (WindowRect{192, 119, 1232, 926}));
  // Without a frame (the desktop's window manager draws it outside).
  EXPECT_EQ(PlaceMainWindow(1920, 1200, FrameInsets{}, geometry), (WindowRect{200, 150, 1224, 918}));
  // A screen smaller than the window: a negative half, rounded toward zero.
  EXPECT_EQ(PlaceMainWindow(801, 600, FrameInsets{}, geometry).left, -24);
}

TEST(MainWindowGeometryTest, MaximisedKeepsTheWidthAndXAndFillsTheWorkAreaHeight) {
  WindowGeometry geometry = PlacedOn(1280, 961);
  const MonitorArea monitor = Monitor(1920, 1080);
  const WindowRect window{300, 50, 1340, 857};
  MaximisedLimits limits;
  ASSERT_TRUE(GetMaximisedLimits(&monitor, &window, geometry, limits));
  EXPECT_EQ(limits.width, 16 + 1024);
  EXPECT_EQ(limits.height, 16 + 1040);  // the horizontal frame, for both borders
  EXPECT_TRUE(limits.keepX);
  EXPECT_EQ(limits.x, 300);

  // A minimised window has no x to keep; a small monitor gives the narrow width.
  const MonitorArea small = Monitor(1024, 768);
  const WindowRect minimised{kMinimisedLeft, kMinimisedLeft, kMinimisedLeft + 160, kMinimisedLeft + 28};
  ASSERT_TRUE(GetMaximisedLimits(&small, &minimised, geometry, limits));
  EXPECT_FALSE(limits.keepX);
  EXPECT_EQ(geometry.windowWidth, 16 + 850);
  EXPECT_FALSE(GetMaximisedLimits(nullptr, &window, geometry, limits));
}

TEST(MainWindowGeometryTest, PositionChangesKeepTheWidthAndTheFloor) {
  const MonitorArea monitor = Monitor(1920, 1080);
  const WindowRect virtualScreen{0, 0, 1920, 1080};
  const WindowRect window{300, 50, 1340, 857};  // 807 high: the floor on this monitor
  struct Case {
    const char* what;
    WindowPosition change;
    WindowPosition expected;
  };
  const int maximisedHeight = 16 + 1040;
  const Case cases[] = {
      {"a wider window keeps the width", {300, 50, 1400, 900, false}, {300, 50, 1040, 900, false}},
      {"a lower window is raised to the floor", {300, 50, 1040, 500, false}, {300, 50, 1040, 807, false}},
      {"higher than the monitor: the floor", {300, 50, 1040, 1200, false}, {300, 50, 1040, 807, false}},
      {"an x left of the screen keeps the current x", {-50, 50, 1040, 900, false}, {300, 50, 1040, 900, false}},
      {"an x beyond the screen keeps the current x", {1921, 50, 1040, 900, false}, {300, 50, 1040, 900, false}},
      {"maximised: the work area's bottom minus twice y", {300, -8, 1040, maximisedHeight, false},
       {300, -8, 1040, 1040 + 16, false}},
      {"no height: as maximised", {300, 10, 1040, 0, false}, {300, 10, 1040, 1020, false}},
  };
  for (const Case& c : cases) {
    WindowGeometry geometry = PlacedOn(1280, 961);
    WindowPosition position = c.change;
    ASSERT_TRUE(CorrectWindowPosition(&monitor, &window, virtualScreen, geometry, position)) << c.what;
    EXPECT_EQ(position.x, c.expected.x) << c.what;
    EXPECT_EQ(position.width, c.expected.width) << c.what;
    EXPECT_EQ(position.height, c.expected.height) << c.what;
  }
}

TEST(MainWindowGeometryTest, PositionChangesFollowTheMonitorAndLeaveMovesAlone) {
  const WindowRect virtualScreen{0, 0, 2944, 1080};
  WindowGeometry geometry = PlacedOn(1920, 1080);
  // Onto a small monitor: the narrow width and the low floor.
  const MonitorArea small = Monitor(1024, 768);
  const WindowRect window{1920, 0, 2960, 807};
  WindowPosition position{1930, 10, 1040, 700, false};
  ASSERT_TRUE(CorrectWindowPosition(&small, &window, virtualScreen, geometry, position));
  EXPECT_EQ(geometry.windowWidth, 16 + 850);
  EXPECT_EQ(geometry.minWindowHeight, 39 + 580);
  EXPECT_EQ(position.width, 866);
  EXPECT_EQ(position.height, 700);

  WindowPosition move{10, 10, 0, 0, true};
  EXPECT_FALSE(CorrectWindowPosition(&small, &window, virtualScreen, geometry, move));
  EXPECT_FALSE(CorrectWindowPosition(nullptr, &window, virtualScreen, geometry, position));
  // The current rectangle cannot be read: only the width is set.
  WindowPosition blind{-500, 10, 2000, 100, false};
  ASSERT_TRUE(CorrectWindowPosition(&small, nullptr, virtualScreen, geometry, blind));
  EXPECT_EQ(blind.x, -500);
  EXPECT_EQ(blind.height, 100);
  EXPECT_EQ(blind.width, 866);
}

TEST(MainWindowGeometryTest, DraggingABorderNeverChangesTheWidthNorGoesBelowTheFloor) {
  const WindowGeometry geometry = PlacedOn(1280, 961);
  const WindowRect window{100, 100, 1140, 907};
  WindowRect side{60, 100, 1140, 907};  // the left border dragged outwards
  CorrectDragRect(&window, geometry, side);
  EXPECT_EQ(side, window);

  WindowRect bottom{100, 100, 1140, 400};  // the bottom border dragged up
  CorrectDragRect(&window, geometry, bottom);
  EXPECT_EQ(bottom, (WindowRect{100, 100, 1140, 100 + 807}));

  WindowRect taller{100, 100, 1300, 1000};
  CorrectDragRect(&window, geometry, taller);
  EXPECT_EQ(taller, (WindowRect{100, 100, 1140, 1000}));

  WindowRect unknown{0, 0, 500, 10};  // no current rectangle: only the floor
  CorrectDragRect(nullptr, geometry, unknown);
  EXPECT_EQ(unknown, (WindowRect{0, 0, 500, 807}));
}

}  // namespace
