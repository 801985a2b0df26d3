#pragma once

#include <gdk/gdk.h>

#include <bitset>

namespace korvane::shell {

// Keys by hardware key code.
using HeldKeys = std::bitset<256>;

// The keys down on the display's keyboard right now. None where the display does not say
// (Wayland tells only the window that has the keyboard, and GTK repeats keys itself there).
HeldKeys keys_held_down(GdkDisplay* display);

}  // namespace korvane::shell
