#pragma once
// What window tests ask of the X server itself: a program's top-level
// window, a picture of it, closing it as a window manager does, and dropping
// files on it as a file manager does (the Xdnd protocol), and its own input
// devices. Each step waits
// for the server's or the window's answer up to a deadline, never for a
// fixed time.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zb::testing::x11 {

using WindowId = unsigned long;

// The mapped top-level window of process `pid` (_NET_WM_PID) on `display`,
// once there is one; none at the deadline.
std::optional<WindowId> wait_for_window(const std::string& display, pid_t pid, std::chrono::milliseconds deadline);

// What the window shows on the screen, as PNG bytes (RGB, the window's
// size), once two pictures in a row agree, as the window shows a change it
// has been sent; at the deadline, the last one. Throws when the window
// cannot be read.
std::string settled_window_png(const std::string& display, WindowId window, std::chrono::milliseconds deadline);

// Asks the window to close (WM_DELETE_WINDOW), as a window manager does when
// the user closes it.
void close_window(const std::string& display, WindowId window);

// A click of mouse button `button` (1 the left, 3 the right one) at (x, y)
// of the screen, and a key press by its keysym name ("Escape"), made by the
// X server's own input devices (XTEST): whatever window is under the pointer
// or holds a grab (an open menu) gets them, as from a real mouse.
void click_at(const std::string& display, int x, int y, unsigned button);
void press_key(const std::string& display, std::string_view keysym);

enum class DropOutcome {
  not_a_drop_target,  // the window takes no drops at all (no XdndAware)
  refused,            // it looked at the drag and refused it
  dropped,            // it took the drop
  no_answer,          // it did not answer within the deadline
};

struct DropResult {
  DropOutcome outcome = DropOutcome::no_answer;
  // The data types the window asked for while it decided.
  std::string asked_for;
};

// Drags `uri_list` (text/uri-list, "file:///...\r\n" lines) over the middle
// of `window` and drops it there when the window accepts it.
DropResult drop_uri_list(const std::string& display, WindowId window, std::string_view uri_list,
                         std::chrono::milliseconds deadline);

std::string_view name_of(DropOutcome outcome);

}  // namespace zb::testing::x11
