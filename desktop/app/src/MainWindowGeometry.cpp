/*
 * Works out the size and place of the main window from the measures of a screen or monitor. The
 * client area takes one of two widths and one of two minimum heights, and the frame is added on
 * top. PlaceMainWindow must run first, because it stores the frame sizes in the shared
 * WindowGeometry that the limit and position functions build on. Those two then refresh the window
 * width or minimum height for the monitor at hand, and CorrectDragRect reads the minimum height.
 */
#include "app/MainWindowGeometry.h"

namespace {

constexpr int kWideClient = 1024;
constexpr int kNarrowClient = 850;
constexpr int kTallClient = 768;
constexpr int kShortClient = 580;

}  // namespace

// The comparison is strict: a screen exactly 1024 wide gets the 850 client, one of 1025 gets 1024.
int ClientWidthFor(int screenWidth) { return screenWidth > kWideClient ? kWideClient : kNarrowClient; }

int MinClientHeightFor(int screenHeight) { return screenHeight > kTallClient ? kTallClient : kShortClient; }

WindowRect PlaceMainWindow(int fullScreenWidth, int fullScreenHeight, const FrameInsets& frame,
                           WindowGeometry& geometry) {
  geometry.clientWidth = ClientWidthFor(fullScreenWidth);
  geometry.minClientHeight = MinClientHeightFor(fullScreenHeight);
  // The client rectangle (0, 0, width, height) widened by the frame.
  const WindowRect adjusted{-frame.left, -frame.top, geometry.clientWidth + frame.right,
                            geometry.minClientHeight + frame.bottom};
  geometry.frameWidth = adjusted.Width() - geometry.clientWidth;
  geometry.frameHeight = adjusted.Height() - geometry.minClientHeight;
  geometry.windowWidth = adjusted.Width();
  geometry.minWindowHeight = adjusted.Height();

  const int width = geometry.windowWidth;
  const int height = geometry.minWindowHeight;
  // With a frame of 8 on both sides and a 1024 client the width is 1040. A screen 1920 wide has
  // room for 1340, so x is -8 + 200 = 192; one of 1280 has not, so the window is centred at (1280
  // - 1040) / 2 = 120.
  const int x = width + 300 > fullScreenWidth ? (fullScreenWidth - width) / 2 : adjusted.left + 200;
  const int y = height + 225 > fullScreenHeight ? (fullScreenHeight - height) / 2 : adjusted.top + 150;
  return WindowRect{x, y, x + width, y + height};
}

bool GetMaximisedLimits(const MonitorArea* monitor, const WindowRect* window, WindowGeometry& geometry,
                        MaximisedLimits& limits) {
  if (monitor == nullptr) return false;
  // A maximised window reaches beyond the work area by its border on both sides, above and below
  // as across: the horizontal frame size.
  limits.height = geometry.frameWidth + monitor->work.Height();
  geometry.windowWidth = geometry.frameWidth + ClientWidthFor(monitor->work.Width());
  limits.width = geometry.windowWidth;
  limits.keepX = window != nullptr && window->left != kMinimisedLeft;
  // Without a usable left edge limits.x stays as the caller set it, and keepX tells so.
  if (limits.keepX) limits.x = window->left;
  return true;
}

bool CorrectWindowPosition(const MonitorArea* monitor, const WindowRect* window, const WindowRect& virtualScreen,
                           WindowGeometry& geometry, WindowPosition& position) {
  if (position.noSize || monitor == nullptr) return false;
  geometry.minWindowHeight = geometry.frameHeight + MinClientHeightFor(monitor->work.Height());
  if (window != nullptr && window->left != kMinimisedLeft) {
    if (position.x < virtualScreen.left || position.x > virtualScreen.Width()) position.x = window->left;
    const int maximisedHeight = geometry.frameWidth + monitor->work.Height();
    if (position.height != 0 && position.height != maximisedHeight) {
      // A height above the monitor's falls back to the minimum, not to the monitor's height.
      if (window->Height() < geometry.minWindowHeight || monitor->full.Height() < position.height) {
        position.height = geometry.minWindowHeight;
      }
      if (position.height < geometry.minWindowHeight) position.height = geometry.minWindowHeight;
    } else {
      // A negative y counts on both edges: with a work area ending at 1040 and y at -8 the height
      // is 1040 + 16 = 1056.
      position.height = monitor->work.bottom - 2 * position.y;
    }
  }
  geometry.windowWidth = geometry.frameWidth + ClientWidthFor(monitor->full.Width());
  position.width = geometry.windowWidth;
  return true;
}

// Pins both side edges to the window's present ones, so a drag changes only the height.
void CorrectDragRect(const WindowRect* window, const WindowGeometry& geometry, WindowRect& drag) {
  if (window != nullptr) {
    drag.left = window->left;
    drag.right = window->right;
  }
  if (drag.Height() < geometry.minWindowHeight) drag.bottom = drag.top + geometry.minWindowHeight;
}
