#pragma once

#include <atk/atk.h>
#include <gio/gio.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/gobject.hpp"

namespace korvane::shell {

// The listeners that screen readers and other clients registered with the accessibility
// registry, as far as they matter here: whether anyone takes the `announcement` event. Fed from
// the registry's answers and signals; knows nothing of D-Bus.
class AnnouncementListeners {
 public:
  // One listener: the client's bus name and the event it asked for, as the registry spells it
  // ("Object:Announcement", "Object:", "Object", "" for every event).
  using Listener = std::pair<std::string, std::string>;

  // Whether a listener for `event` also takes announcements: the accessibility bridge forwards
  // an event to every listener whose event names it or one of its classes.
  static bool covers_announcement(std::string_view event);

  // The registry's whole list, replacing what was known.
  void reset(std::vector<Listener> listeners);
  void registered(std::string bus, std::string event);
  void deregistered(const std::string& bus, const std::string& event);
  // The client left the bus: some registries keep its listeners after it is gone.
  void vanished(const std::string& bus);

  // Some client still on the bus listens for announcements.
  bool heard() const;

 private:
  std::vector<Listener> listeners_;
};

// Says a short status text to whatever screen reader runs, in the way it understands. A reader
// that listens for AT-SPI announcements (Orca 45.2 and later) gets one from the window's own
// accessible; one that does not (Orca 43, in Debian 12) is shown a notification: an accessible
// of its own that appears with the text as its name. Never both for one text.
//
// Which readers listen is learnt from the accessibility registry over the accessibility bus,
// once at start and then from its signals: no wake-up while nothing changes.
class Announcer {
 public:
  Announcer();
  ~Announcer();
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

  // `from`: the accessible of the window the text belongs to.
  void say(AtkObject* from, const std::string& text);

  // Some screen reader is known to take announcements.
  bool announcements_heard() const { return listeners_.heard(); }

 private:
  void connect(const char* address);
  void on_bus(GDBusConnection* bus);
  static void on_bus_address(GObject* source, GAsyncResult* result, gpointer self);
  static void on_bus_connected(GObject* source, GAsyncResult* result, gpointer self);
  static void on_registered_events(GObject* source, GAsyncResult* result, gpointer self);
  // Whether a client the registry named is still on the bus.
  struct OwnerQuery {
    Announcer* self;
    std::string client;
  };
  static void on_owner_answer(GObject* source, GAsyncResult* result, gpointer query);
  static void on_registry_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                                 const gchar* interface, const gchar* signal, GVariant* parameters,
                                 gpointer self);
  static void on_name_owner_changed(GDBusConnection*, const gchar* sender, const gchar* path,
                                    const gchar* interface, const gchar* signal,
                                    GVariant* parameters, gpointer self);
  void notify(AtkObject* from, const std::string& text);

  AnnouncementListeners listeners_;
  GObjectPtr<GCancellable> cancel_ = adopt(g_cancellable_new());
  GObjectPtr<GDBusConnection> bus_;
  guint registry_signals_ = 0;
  guint owner_changes_ = 0;
  // The last text shown as a notification: kept so that a screen reader that asks after it
  // about it still finds it.
  GObjectPtr<AtkObject> notice_;
};

}  // namespace korvane::shell
