// The main window's size rules, as pure functions over rectangles so that they are tested without
// a display: the width is fixed (a client area 1024 pixels wide where the screen is wider than
// 1024, else 850), the height has a floor (768 where the screen is higher than 768, else 580),
// both by the monitor that holds the window.
//
// Rectangles are in screen pixels, right and bottom exclusive. The frame is what the window adds
// around its client area (title bar and borders); on the desktop the window manager draws it
// outside the window's own size, so there it is zero.
#pragma once

// A window rectangle's left while the window is minimised: no position to keep.
inline constexpr int kMinimisedLeft = -32000;

struct WindowRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const WindowRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
};

// The sizes the program keeps for its main window (set at creation, updated by the handlers).
struct WindowGeometry {
  int clientWidth = 0;
  int minClientHeight = 0;
  int frameWidth = 0;   // window width minus client width
  int frameHeight = 0;  // window height minus client height
  int windowWidth = 0;  // the one window width allowed
  int minWindowHeight = 0;
};

// The frame around a client rectangle: how far the window reaches beyond it on each side (all
// zero or more).
struct FrameInsets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct MonitorArea {
  WindowRect full;
  WindowRect work;  // without the desktop's panels
};

// 1024 when the width is above 1024, else 850.
int ClientWidthFor(int screenWidth);
// 768 when the height is above 768, else 580.
int MinClientHeightFor(int screenHeight);

// The window's first rectangle on a full-screen area of the given size, and the sizes it sets:
// centred on an axis where the window and a margin (300 across, 225 down) do not fit, else 200
// right and 150 down of the frame's corner. Halves are rounded toward zero.
WindowRect PlaceMainWindow(int fullScreenWidth, int fullScreenHeight, const FrameInsets& frame,
                           WindowGeometry& geometry);

// What the window may become when maximised.
struct MaximisedLimits {
  int width = 0;
  int height = 0;
  bool keepX = false;  // a maximised window keeps its x
  int x = 0;
};

// The maximised size on the monitor (fixed width, the work area's height plus the horizontal
// frame) and the x to keep; updates windowWidth. False (nothing changed) without a monitor.
// `window` is the current window rectangle, null when it cannot be read.
bool GetMaximisedLimits(const MonitorArea* monitor, const WindowRect* window, WindowGeometry& geometry,
                        MaximisedLimits& limits);

// A change of the window's position or size about to happen.
struct WindowPosition {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool noSize = false;  // only moved
};

// Corrects a change before it happens: an x off the virtual screen keeps the current x, the
// height keeps to the floor (or fills the work area when maximised), the width is the fixed one.
// Updates minWindowHeight and windowWidth. False (nothing changed) for a plain move or without a
// monitor.
bool CorrectWindowPosition(const MonitorArea* monitor, const WindowRect* window, const WindowRect& virtualScreen,
                           WindowGeometry& geometry, WindowPosition& position);

// A border being dragged: the sides stay where the window is (no change of width) and the height
// keeps to the floor. `window` is null when the current rectangle cannot be read.
void CorrectDragRect(const WindowRect* window, const WindowGeometry& geometry, WindowRect& drag);
