#include "shell/held_keys.hpp"

// Apart from the rest of the shell: Xlib's macros (None, Status, Bool…) clash with our names.
#include <gdk/gdkx.h>

namespace korvane::shell {

HeldKeys keys_held_down(GdkDisplay* display) {
  HeldKeys held;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return held;
  char keys[32] = {};
  XQueryKeymap(gdk_x11_display_get_xdisplay(display), keys);
  for (std::size_t code = 0; code < held.size(); ++code) {
    if (keys[code / 8] & (1 << (code % 8))) held.set(code);
  }
  return held;
}

}  // namespace korvane::shell
