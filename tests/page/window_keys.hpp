// Keys and focus as GTK receives them from the X server: GDK events made up and delivered to
// the shown window, so that they reach the page through the web view like typed keys.
#pragma once

#include <gtk/gtk.h>

namespace korvane::page_test {

inline GdkSeat* seat() { return gdk_display_get_default_seat(gdk_display_get_default()); }

// A key press and release, into `window`.
inline void type_key(GdkWindow* window, guint keyval,
                     GdkModifierType modifiers = GdkModifierType(0)) {
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  guint16 keycode = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n_keys) &&
      n_keys > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat()));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// No window manager hands out the focus under Xvfb: gives the shown toplevel what it would get.
inline void give_window_focus(GtkWidget* toplevel) {
  GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
  focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
  focus->focus_change.in = TRUE;
  gdk_event_set_device(focus, gdk_seat_get_keyboard(seat()));
  gtk_main_do_event(focus);
  gdk_event_free(focus);
}

}  // namespace korvane::page_test
