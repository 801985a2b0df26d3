/* The floor of this design: a GTK window holding a WebKit view of an empty page, with the
 * engine's defaults. Whatever Korvane costs above this is its own.
 * Usage: footprint_floor [--show] [--hardware-acceleration-never] [--sandbox] | --open-display-only
 *
 * --sandbox confines the web process in WebKit's bubblewrap sandbox, as Korvane does where the
 * desktop allows it: the sandbox's own processes (bubblewrap, xdg-dbus-proxy) are then part of
 * the design's floor too.
 *
 * --open-display-only initialises GTK and ends. The first GTK program on a fresh X server probes
 * GLX, which maps the software renderer into it, and caches the result on the root window
 * (GDK_VISUALS); on a desktop that happened long before. measure.sh runs this first so that the
 * first case measured does not carry the probe. */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gboolean show = FALSE;
  gboolean acceleration_never = FALSE;
  gboolean sandbox = FALSE;
  if (argc == 2 && strcmp(argv[1], "--open-display-only") == 0) {
    if (!gtk_init_check(&argc, &argv)) return 1;
    /* The cache is a property on the root window: send it before leaving. */
    gdk_display_sync(gdk_display_get_default());
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--show") == 0) {
      show = TRUE;
    } else if (strcmp(argv[i], "--hardware-acceleration-never") == 0) {
      acceleration_never = TRUE;
    } else if (strcmp(argv[i], "--sandbox") == 0) {
      sandbox = TRUE;
    } else {
      g_printerr(
          "usage: %s [--show] [--hardware-acceleration-never] [--sandbox] | --open-display-only\n",
          argv[0]);
      return 2;
    }
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Footprint floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 540);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
  GtkWidget* view = webkit_web_view_new();
  if (acceleration_never) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body></body></html>",
                            NULL);
  if (show) gtk_widget_show(window);

  gtk_main();
  return 0;
}
