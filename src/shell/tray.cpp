#include "shell/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "shell/accelerator.hpp"
#include "shell/app.hpp"
#include "shell/gobject.hpp"
#include "shell/icon_folder.hpp"
#include "shell/library.hpp"

namespace korvane::shell {

const std::vector<std::string> kIndicatorLibraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

namespace {

// The few appindicator entry points we use.
struct IndicatorApi {
  GObject* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
  void (*set_status)(GObject*, int status) = nullptr;
  void (*set_menu)(GObject*, GtkMenu*) = nullptr;
  void (*set_title)(GObject*, const gchar*) = nullptr;
  void (*set_icon_theme_path)(GObject*, const gchar*) = nullptr;
  void (*set_icon_full)(GObject*, const gchar* icon_name, const gchar* description) = nullptr;
  void (*set_label)(GObject*, const gchar* label, const gchar* guide) = nullptr;

  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;
};

constexpr std::tuple kIndicatorSymbols{
    Symbol{"app_indicator_new", &IndicatorApi::create},
    Symbol{"app_indicator_set_status", &IndicatorApi::set_status},
    Symbol{"app_indicator_set_menu", &IndicatorApi::set_menu},
    Symbol{"app_indicator_set_title", &IndicatorApi::set_title},
    Symbol{"app_indicator_set_icon_theme_path", &IndicatorApi::set_icon_theme_path},
    Symbol{"app_indicator_set_icon_full", &IndicatorApi::set_icon_full},
    Symbol{"app_indicator_set_label", &IndicatorApi::set_label},
};

// libayatana-appindicator 0.5.94 (Debian 13) warns on every start that it is deprecated in
// favour of libayatana-appindicator-glib, which Debian 12 does not have. The notice is for the
// developers of new code, not for the person starting Korvane: that one message is dropped, and
// everything else the library says goes on to GLib's own handler.
constexpr const char* kIndicatorLogDomain = "libayatana-appindicator";
constexpr std::string_view kIndicatorDeprecated =
    "libayatana-appindicator is deprecated. Please use libayatana-appindicator-glib in newly "
    "written code.";

void quiet_indicator_notice() {
  static const guint handler = g_log_set_handler(
      kIndicatorLogDomain,
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
        if (message && message == kIndicatorDeprecated) return;
        g_log_default_handler(domain, level, message, data);
      },
      nullptr);
  (void)handler;
}

// Resolved once per tray. The library is never unloaded: it registers GObject types, which
// cannot be unregistered.
Result<IndicatorApi> load_indicator(const std::vector<std::string>& libraries) {
  quiet_indicator_notice();
  auto library = Library::open_first(libraries, "tray library");
  if (!library) return Error{library.error()};
  library.value().keep();
  return library.value().resolve(kIndicatorSymbols);
}

// A widget that nothing else holds: destroyed first, so that it lets go at once of what it
// holds in turn, then its reference dropped.
struct DestroyWidget {
  template <class T>
  void operator()(T* widget) const {
    if (!widget) return;
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
  }
};

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(App& app, TrayConfig config) : app_(app), config_(std::move(config)) {}
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Result<void> start(const IndicatorApi& api) {
    api_ = api;
    const std::string& app_id = app_.config().identity.identifier;
    icon_name_ = app_id;
    // An installed package put the icon into the desktop's theme, where hosts find it by name
    // alone. Otherwise the indicator takes an icon by file, not by pixels: a small theme of our
    // own is written, and hosts pick the size they draw from it.
    if (!gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), app_id.c_str())) {
      auto folder = IconFolder::write(app_id, config_.icon_theme, config_.icon);
      if (!folder) return Error{folder.error()};
      icon_folder_ = std::move(folder).value();
      // Our own XEmbed icon looks the name up in the default theme, at the size and scale the
      // tray asks for. (The indicator, should it ever fall back, also searches this list for
      // its theme path, with a loop that runs past its end when the path is missing.)
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                        icon_folder_->theme_path().c_str());
    }

    menu_.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
    // Kept until the menu is gone: the menu drops its reference before its items, whose
    // labels still talk to the group on their way out.
    accel_group_ = adopt(gtk_accel_group_new());
    gtk_menu_set_accel_group(menu_.get(), accel_group_.get());
    for (const auto& entry : config_.menu) {
      if (auto added = add_entry(entry, accel_group_.get()); !added) return added;
    }
    gtk_widget_show_all(GTK_WIDGET(menu_.get()));

    // The indicator exists only while a StatusNotifier watcher is on the bus; otherwise, on X11,
    // a GtkStatusIcon of our own stands in. We watch the name ourselves rather than override
    // the indicator class's `fallback` and `unfallback`: those sit in a class structure whose
    // layout we would have to copy without a header (the library is loaded with dlopen), and
    // the library's own fallback can neither show a tooltip nor report a left click. With no
    // indicator there is no library fallback at all, so there is never a second icon of ours,
    // and on Wayland no GtkStatusIcon (and no critical about one) is ever made.
    //
    // libayatana-appindicator 0.5.92 asks the watcher for a proxy with the session bus
    // connection that it is still fetching when the watcher's name is seen first (both arrive
    // asynchronously); that indicator never registers. So, with a watcher on the bus, check
    // again a little later and make the indicator anew if it has not connected.
    watch_ = BusWatch(g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                                       G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       on_watcher_vanished, this, nullptr));
    return {};
  }

  const std::string& id() const override { return config_.id; }
  const std::string& tooltip() const override { return config_.tooltip; }

  // StatusNotifier hosts show the item's title as its tooltip; the indicator has no tooltip.
  // Hosts that draw no tooltip (GNOME's) name the icon to screen readers by its description.
  Result<void> set_tooltip(const std::string& text) override {
    config_.tooltip = text;
    if (indicator_) {
      api_.set_title(indicator_.get(), text.c_str());
      api_.set_icon_full(indicator_.get(), icon_name_.c_str(), text.c_str());
    }
    if (status_icon_) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_tooltip_text(status_icon_.get(), text.c_str());
      gtk_status_icon_set_title(status_icon_.get(), text.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return {};
  }

  Result<void> set_label(const std::string& text) override {
    label_ = text;
    // The guide, the widest text the label will hold, lets a host keep its width steady; the
    // text itself is the best guess there is. XEmbed trays draw no label: the tooltip has it.
    if (indicator_) api_.set_label(indicator_.get(), text.c_str(), text.c_str());
    return {};
  }

 private:
  static constexpr int kRemakeAttempts = 3;

  Result<void> make_indicator() {
    const std::string& icon_name = icon_name_;
    // An indicator that lost that race still holds a reference to itself that nothing will
    // drop: dispose of it outright, so that it leaves the bus before the new one arrives.
    if (indicator_) g_object_run_dispose(indicator_.get());
    indicator_.reset();
    indicator_ = adopt(api_.create(app_.config().identity.package_name.c_str(), icon_name.c_str(),
                                   IndicatorApi::kCategoryApplicationStatus));
    if (!indicator_) return Error{"Could not create the tray icon"};
    if (icon_folder_)
      api_.set_icon_theme_path(indicator_.get(), icon_folder_->theme_path().c_str());
    api_.set_menu(indicator_.get(), menu_.get());
    api_.set_status(indicator_.get(), IndicatorApi::kStatusActive);
    if (auto labelled = set_label(label_); !labelled) return labelled;
    return set_tooltip(config_.tooltip);
  }

  // The StatusNotifier item takes over from our XEmbed icon as soon as a watcher is there: a
  // desktop that runs one has a host that shows items, and an XEmbed tray beside it would
  // otherwise show a second icon.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->watcher_present_ = true;
    self->status_icon_.reset();
    self->remakes_ = 0;
    if (!self->indicator_) (void)self->make_indicator();
    if (!self->recheck_) self->recheck_ = SourceId(g_timeout_add_seconds(2, recheck, self));
  }

  // Also called at once when there is no session bus at all.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->watcher_present_ = false;
    self->recheck_.reset();
    self->drop_indicator();
    self->make_status_icon();
  }

  // Disposed now: it would otherwise start its own fallback a moment later (its dispose removes
  // that timer). Its dispose unrefs what it holds without forgetting it, so it must run only
  // once: when ours is the last reference, dropping it is what disposes it.
  void drop_indicator() {
    if (!indicator_) return;
    if (G_OBJECT(indicator_.get())->ref_count > 1) g_object_run_dispose(indicator_.get());
    indicator_.reset();
  }

  // An XEmbed tray icon for the X11 trays that know no StatusNotifier items (i3bar, polybar,
  // trayer, stalonetray…). A GtkStatusIcon cannot exist on Wayland, where none is made.
  void make_status_icon() {
    if (status_icon_ || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // By name, not by pixels: GTK loads the picture from the theme at the size and scale the
    // tray gives the icon, from the sizes our icon folder (or the installed theme) holds.
    // No gtk_status_icon_set_name: its window's class is already the program's name, and
    // setting it makes GTK realize the icon anew, which trayer answers with a map that GDK
    // reports as a critical.
    status_icon_ = adopt(gtk_status_icon_new_from_icon_name(icon_name_.c_str()));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_.get(), "button-press-event", G_CALLBACK(on_status_press), this);
    g_signal_connect(status_icon_.get(), "button-release-event", G_CALLBACK(on_status_release),
                     this);
    g_signal_connect(status_icon_.get(), "popup-menu", G_CALLBACK(on_status_popup), this);
    (void)set_tooltip(config_.tooltip);
  }

  void deliver(const TrayIconEvent& event) {
    if (config_.on_icon) config_.on_icon(app_, event);
  }

  static std::optional<MouseButton> button_of(guint button) {
    switch (button) {
      case GDK_BUTTON_PRIMARY:
        return MouseButton::Left;
      case GDK_BUTTON_MIDDLE:
        return MouseButton::Middle;
      case GDK_BUTTON_SECONDARY:
        return MouseButton::Right;
      default:
        return std::nullopt;
    }
  }

  // The second press of a double click arrives as a GDK_BUTTON_PRESS and then a
  // GDK_2BUTTON_PRESS; the release that ends it is the double click's, not a click of its own,
  // so that a double click shows the window (its first click) instead of showing and hiding it.
  static gboolean on_status_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    auto button = button_of(event->button);
    if (!button) return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
      self->double_pressed_ = true;
      self->deliver({TrayIconEvent::Kind::DoubleClick, *button, ButtonState::Down});
    } else if (event->type == GDK_BUTTON_PRESS) {
      self->double_pressed_ = false;
      self->deliver({TrayIconEvent::Kind::Click, *button, ButtonState::Down});
    }
    // GtkStatusIcon goes on to its own handling: the popup-menu signal on a right click.
    return FALSE;
  }

  static gboolean on_status_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    auto button = button_of(event->button);
    if (!button) return FALSE;
    const auto kind = std::exchange(self->double_pressed_, false) ? TrayIconEvent::Kind::DoubleClick
                                                                  : TrayIconEvent::Kind::Click;
    self->deliver({kind, *button, ButtonState::Up});
    return FALSE;
  }

  static void on_status_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    // The current event is the press that asked for the menu, which places it at the pointer.
    gtk_menu_popup_at_pointer(self->menu_.get(), nullptr);
  }

  static gboolean recheck(gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    gboolean connected = FALSE;
    if (self->indicator_) g_object_get(self->indicator_.get(), "connected", &connected, nullptr);
    if (connected || !self->watcher_present_ || self->remakes_ >= kRemakeAttempts) {
      self->recheck_.release();
      return G_SOURCE_REMOVE;
    }
    ++self->remakes_;
    (void)self->make_indicator();
    return G_SOURCE_CONTINUE;
  }

  Result<void> add_entry(const MenuEntry& entry, GtkAccelGroup* accel_group) {
    if (entry.is_separator()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), gtk_separator_menu_item_new());
      return {};
    }
    auto item = adopt(gtk_menu_item_new_with_label(entry.label.c_str()));
    if (!entry.accelerator.empty()) {
      auto accel = parse_accelerator(entry.accelerator);
      if (!accel) return Error{accel.error()};
      gtk_widget_add_accelerator(item.get(), "activate", accel_group, accel.value().key,
                                 static_cast<GdkModifierType>(accel.value().modifiers),
                                 GTK_ACCEL_VISIBLE);
    }
    gtk_widget_set_sensitive(item.get(), entry.enabled);
    g_object_set_data_full(G_OBJECT(item.get()), "korvane-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item.get(), "activate", G_CALLBACK(on_activate), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item.get());
    return {};
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvane-id"));
    if (self->config_.on_menu && id) self->config_.on_menu(self->app_, id);
  }

  App& app_;
  TrayConfig config_;
  IndicatorApi api_;
  // Members go in reverse order: the re-check and the watch first, then the indicator (which
  // unregisters it from the panel), the menu, the icon folder and last the accelerator group.
  GObjectPtr<GtkAccelGroup> accel_group_;
  // Removed with the tray, on the exit path, when it is a temporary folder.
  std::unique_ptr<IconFolder> icon_folder_;
  std::unique_ptr<GtkMenu, DestroyWidget> menu_;
  GObjectPtr<GObject> indicator_;
  // Ours where no watcher runs: leaves the tray when it goes, before the menu it pops up.
  GObjectPtr<GtkStatusIcon> status_icon_;
  bool double_pressed_ = false;
  std::string icon_name_;
  std::string label_;
  BusWatch watch_;
  SourceId recheck_;
  bool watcher_present_ = false;
  int remakes_ = 0;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_indicator_tray(App& app, TrayConfig config,
                                                        const std::vector<std::string>& libraries) {
  auto api = load_indicator(libraries);
  if (!api) return Error{api.error()};
  auto tray = std::make_unique<IndicatorTray>(app, std::move(config));
  if (auto started = tray->start(api.value()); !started) return Error{started.error()};
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace korvane::shell
