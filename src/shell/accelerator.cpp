/*
 * Turns shortcut text into a GDK key value and modifier mask, reading from left to right.
 * "Ctrl+Shift+K" splits at positions 4 and 10, adds two modifiers, and the rest, "K", is the key.
 */
#include "shell/accelerator.hpp"

#include <gdk/gdk.h>

#include <string_view>

#include "common/ascii.hpp"

namespace korvane::shell {

Result<Accelerator> parse_accelerator(const std::string& text) {
  Accelerator accel;
  std::size_t start = 0;
  for (;;) {
    // The key itself may be "+" ("Ctrl++"), so only a "+" with text after it separates.
    std::size_t plus = text.find('+', start);
    if (plus == std::string::npos || plus + 1 >= text.size() || plus == start) {
      const std::string key = text.substr(start);
      // Only an empty text gets here: a "+" is split off only when something follows it.
      if (key.empty()) return Error{"Accelerator without a key: " + text};
      // A single character goes by its code, since GDK names "," as "comma"; lowercasing makes "K"
      // and "k" the same key. Longer texts such as "F5" are looked up by name.
      guint keyval =
          key.size() == 1
              ? gdk_keyval_to_lower(gdk_unicode_to_keyval(static_cast<unsigned char>(key[0])))
              : gdk_keyval_from_name(key.c_str());
      if (keyval == GDK_KEY_VoidSymbol || keyval == 0)
        return Error{"Unknown accelerator key: " + text};
      accel.key = keyval;
      return accel;
    }
    const std::string name = ascii_lower(std::string_view(text).substr(start, plus - start));
    // "CommandOrControl" means Control here, while "Command" alone means Super.
    if (name == "commandorcontrol" || name == "cmdorctrl" || name == "control" || name == "ctrl") {
      accel.modifiers |= GDK_CONTROL_MASK;
    } else if (name == "shift") {
      accel.modifiers |= GDK_SHIFT_MASK;
    } else if (name == "alt" || name == "option") {
      accel.modifiers |= GDK_MOD1_MASK;
    } else if (name == "super" || name == "meta" || name == "command" || name == "cmd") {
      accel.modifiers |= GDK_SUPER_MASK;
    } else {
      return Error{"Unknown accelerator modifier \"" + name + "\" in " + text};
    }
    start = plus + 1;
  }
}

}  // namespace korvane::shell
