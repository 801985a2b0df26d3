// The desktop's high-contrast setting as it reaches the page: GTK's theme name, which WebKitGTK
// turns into `prefers-contrast: more` for the page, also while the page is open.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "page/page_harness.hpp"
#include "page/window_keys.hpp"

namespace korvane::page_test {

inline bool ask_for_more_contrast(Page& page) {
  g_object_set(gtk_settings_get_default(), "gtk-theme-name", "HighContrast", nullptr);
  // The buttons' colours ease in over a moment: the new palette is there once that has ended.
  return page.wait_for(
      "matchMedia('(prefers-contrast: more)').matches && document.getAnimations().length === 0");
}

// Focuses `to` with a Tab from `from`, as a keyboard user does: the engine draws the focus ring
// only for focus that came from the keyboard, never for a script's.
inline bool tab_focus(Page& page, const std::string& from, const std::string& to) {
  GtkWidget* toplevel = GTK_WIDGET(page.window().gtk_window());
  gtk_widget_grab_focus(GTK_WIDGET(page.view()));
  give_window_focus(toplevel);
  page.js("document.querySelector(" + js_string(from) + ").focus()");
  type_key(gtk_widget_get_window(toplevel), GDK_KEY_Tab);
  return page.wait_for("document.activeElement === document.querySelector(" + js_string(to) +
                       ") && document.activeElement.matches(':focus-visible') && "
                       "document.getAnimations().length === 0");
}

}  // namespace korvane::page_test
