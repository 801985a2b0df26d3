#pragma once

// The tray side of a desktop session over D-Bus: a StatusNotifier watcher that reports a host as
// present, and a client for a registered item and its menu. GIO only, so that a stand-in host
// run beside a measured program shares no other library with it.
#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::e2e {

using Clock = std::chrono::steady_clock;

// A minimal org.kde.StatusNotifierWatcher that reports a host as present and records the
// items that register.
class Watcher {
 public:
  struct Registration {
    std::string sender;   // unique bus name of the registering process
    std::string service;  // what it passed: an object path or a bus name
    Clock::time_point when;

    std::string bus_name() const;
    std::string object_path() const;
  };

  explicit Watcher(GDBusConnection* connection);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  const std::vector<Registration>& items() const { return items_; }
  // Waits for the first item to register.
  std::optional<Registration> wait_for_item(std::chrono::milliseconds timeout);

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer self);

  GDBusConnection* connection_;
  guint object_id_ = 0;
  guint name_id_ = 0;
  bool name_owned_ = false;
  std::vector<Registration> items_;
  std::vector<std::string> hosts_;
};

struct MenuNode {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  bool visible = true;
  std::vector<std::vector<std::string>> shortcut;
};

// Talks to a registered StatusNotifier item and its com.canonical.dbusmenu menu.
class TrayItemClient {
 public:
  TrayItemClient(GDBusConnection* connection, Watcher::Registration item);

  std::string bus_name() const { return item_.bus_name(); }
  std::string object_path() const { return item_.object_path(); }

  // A text property of the item ("Title", "IconName", "IconThemePath", …).
  std::optional<std::string> text(const char* property) const;
  std::optional<std::string> title() const { return text("Title"); }
  // Waits until the Title reads `expected`; returns the last value read.
  std::string wait_for_title(const std::string& expected, std::chrono::milliseconds timeout) const;
  // Waits until a text property reads `expected`; returns the last value read.
  std::string wait_for_text(const char* property, const std::string& expected,
                            std::chrono::milliseconds timeout) const;
  std::string menu_path() const;
  // The menu's top-level entries, from GetLayout.
  std::vector<MenuNode> menu() const;
  // Clicks the entry with this label, as a host does when the user picks it, once the menu holds
  // it. False when there is no such entry within 10 s or the click was not answered (a program
  // that ends on it may not answer).
  bool click(const std::string& label) const;

 private:
  std::optional<GVariant*> property(const char* name) const;

  GDBusConnection* connection_;
  Watcher::Registration item_;
};

// The StatusNotifier item that process `pid` exports on the bus, found as a host without a
// watcher would: the connection whose unix process id is `pid`, then the object under "/" that
// implements org.kde.StatusNotifierItem.
std::optional<Watcher::Registration> item_of_process(GDBusConnection* connection, pid_t pid);

}  // namespace korvane::e2e
