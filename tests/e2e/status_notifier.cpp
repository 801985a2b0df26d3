/*
 * Plays a panel's part on D-Bus: it takes registrations of tray items, then reads an item's
 * properties and menu and clicks entries in it. Watcher answers from main-loop callbacks, so the
 * loop has to run for items to arrive. A Registration gives TrayItemClient the bus name and object
 * path for its calls; item_of_process builds the same record by searching the bus, with no watcher
 * needed. Client calls go through call(), which blocks the thread and turns a failure into null.
 */
#include "e2e/status_notifier.hpp"

#include <cstring>
#include <stdexcept>

#include "support/main_loop.hpp"

namespace korvane::e2e {

using namespace std::chrono_literals;
using test::spin_for;
using test::spin_until;

// An item may register with an object path or with a bus name. With "/a/Item" from ":1.7" the pair
// is ":1.7" and "/a/Item"; with "org.example.Tray" it is that name and the standard path
// "/StatusNotifierItem".
std::string Watcher::Registration::bus_name() const {
  return service.starts_with('/') ? sender : service;
}

std::string Watcher::Registration::object_path() const {
  return service.starts_with('/') ? service : "/StatusNotifierItem";
}

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GDBusNodeInfo* watcher_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  return info;
}

}  // namespace

Watcher::Watcher(GDBusConnection* connection) : connection_(connection) {
  static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
  GError* error = nullptr;
  object_id_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                 watcher_info()->interfaces[0], &vtable, this,
                                                 nullptr, &error);
  if (!object_id_) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("cannot register the watcher: " + message);
  }
  // The object is registered before the name is asked for, so that a client that sees the name
  // appear finds the object already there. The name is granted later, through a callback on the
  // main loop, hence the wait below.
  name_id_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<Watcher*>(self)->name_owned_ = true;
      },
      nullptr, this, nullptr);
  if (!spin_until([this] { return name_owned_; }, 10s)) {
    throw std::runtime_error("the watcher did not get its bus name");
  }
}

// The callbacks hold a bare pointer to this object, so both registrations have to end before its
// members go.
Watcher::~Watcher() {
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_) g_dbus_connection_unregister_object(connection_, object_id_);
}

std::optional<Watcher::Registration> Watcher::wait_for_item(std::chrono::milliseconds timeout) {
  if (!spin_until([this] { return !items_.empty(); }, timeout)) return std::nullopt;
  return items_.front();
}

void Watcher::on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    Registration item{sender ? sender : "", service, Clock::now()};
    // Built before the move below empties item; the signal carries name and path joined, such as
    // ":1.7/a/Item".
    const std::string full = item.bus_name() + item.object_path();
    self->items_.push_back(std::move(item));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
  } else if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
    self->hosts_.emplace_back(service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* Watcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& item : self->items_) {
      g_variant_builder_add(&builder, "s", (item.bus_name() + item.object_path()).c_str());
    }
    return g_variant_builder_end(&builder);
  }
  // True whether or not a host has registered in hosts_, so that items see a tray to show
  // themselves in even when this watcher is alone.
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return nullptr;
}

TrayItemClient::TrayItemClient(GDBusConnection* connection, Watcher::Registration item)
    : connection_(connection), item_(std::move(item)) {}

namespace {

// Waits up to 10 s for the answer without running the main loop, so a Watcher on the same thread
// answers nothing meanwhile. A D-Bus error, a time-out and a reply of another type than reply_type
// give null; any other reply is the caller's to unref.
GVariant* call(GDBusConnection* connection, const std::string& bus_name, const std::string& path,
               const char* interface, const char* method, GVariant* parameters,
               const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, bus_name.c_str(), path.c_str(), interface, method,
                                  parameters, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

}  // namespace

// Get wraps the value in a variant; the inner value is returned with a reference of its own, so it
// outlives the reply and the caller has to unref it.
std::optional<GVariant*> TrayItemClient::property(const char* name) const {
  GVariant* reply =
      call(connection_, item_.bus_name(), item_.object_path(), "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::optional<std::string> TrayItemClient::text(const char* name) const {
  auto value = property(name);
  if (!value) return std::nullopt;
  std::optional<std::string> text;
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE_STRING)) {
    text = g_variant_get_string(*value, nullptr);
  }
  g_variant_unref(*value);
  return text;
}

std::string TrayItemClient::wait_for_title(const std::string& expected,
                                           std::chrono::milliseconds timeout) const {
  return wait_for_text("Title", expected, timeout);
}

std::string TrayItemClient::wait_for_text(const char* property, const std::string& expected,
                                          std::chrono::milliseconds timeout) const {
  std::string last;
  spin_until(
      [&] {
        last = text(property).value_or(std::string("<no ") + property + ">");
        if (last == expected) return true;
        spin_for(50ms);
        return false;
      },
      timeout);
  return last;
}

std::string TrayItemClient::menu_path() const {
  auto value = property("Menu");
  if (!value) return {};
  std::string path;
  if (g_variant_is_of_type(*value, G_VARIANT_TYPE_OBJECT_PATH)) {
    path = g_variant_get_string(*value, nullptr);
  }
  g_variant_unref(*value);
  return path;
}

std::vector<MenuNode> TrayItemClient::menu() const {
  std::vector<MenuNode> nodes;
  const std::string path = menu_path();
  if (path.empty()) return nodes;
  // Asks for the root, id 0, with all levels below it (-1) and, through the empty list, all
  // properties. The reply is a revision and the root's own triple of id, properties and children,
  // so child 1 is the root and its child 2 the entries.
  GVariant* reply =
      call(connection_, item_.bus_name(), path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return nodes;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuNode node;
    GVariant* properties = nullptr;
    // Each entry is boxed in a variant of its own. The null skips its children, so submenu entries
    // are not returned, and properties comes with a reference that is released below.
    g_variant_get(child, "(i@a{sv}av)", &node.id, &properties, nullptr);
    GVariantDict dict;
    g_variant_dict_init(&dict, properties);
    const gchar* text = nullptr;
    // A property that is missing or of another type leaves the node's default in place: an entry
    // sent without "enabled" counts as enabled. The text is borrowed from the dictionary and so is
    // copied before the clear.
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) node.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) node.type = text;
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) node.enabled = flag;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) node.visible = flag;
    if (GVariant* shortcut =
            g_variant_dict_lookup_value(&dict, "shortcut", G_VARIANT_TYPE("aas"))) {
      for (gsize k = 0; k < g_variant_n_children(shortcut); ++k) {
        GVariant* keys = g_variant_get_child_value(shortcut, k);
        gsize count = 0;
        // Only the array is newly allocated; its strings belong to keys, so they are copied before
        // keys is released. A shortcut of [["Control", "q"]] becomes one inner vector of two
        // strings.
        const gchar** strv = g_variant_get_strv(keys, &count);
        node.shortcut.emplace_back(strv, strv + count);
        g_free(strv);
        g_variant_unref(keys);
      }
      g_variant_unref(shortcut);
    }
    g_variant_dict_clear(&dict);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
    nodes.push_back(std::move(node));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return nodes;
}

bool TrayItemClient::click(const std::string& label) const {
  // The item can be registered a moment before its menu is exported, as a host that clicks at
  // once finds: the entry is waited for.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  // The menu is read afresh in each round, at least once, and the first top-level entry with the
  // label wins. The deadline is checked between rounds only, so a slow call can end after it.
  do {
    for (const auto& node : menu()) {
      if (node.label != label) continue;
      GVariant* reply =
          call(connection_, item_.bus_name(), menu_path(), "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", node.id, "clicked", g_variant_new_int32(0),
                             static_cast<guint32>(time(nullptr))),
               nullptr);
      // An unanswered click is not tried again, since the program may have acted on it and would
      // then be clicked twice.
      if (!reply) return false;
      g_variant_unref(reply);
      return true;
    }
    g_usleep(50 * 1000);
  } while (g_get_monotonic_time() < deadline);
  return false;
}

namespace {

// The first object at or under `path` that implements the item interface.
std::optional<std::string> find_item_path(GDBusConnection* connection, const std::string& bus_name,
                                          const std::string& path, int depth) {
  GVariant* reply = call(connection, bus_name, path, "org.freedesktop.DBus.Introspectable",
                         "Introspect", nullptr, "(s)");
  if (!reply) return std::nullopt;
  const gchar* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  g_variant_unref(reply);
  if (!node) return std::nullopt;
  std::optional<std::string> found;
  if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem")) found = path;
  // Searches depth first and stops at the first hit, the object itself before those below it. From
  // "/" with a depth of 8 it reaches paths of up to eight elements.
  for (GDBusNodeInfo** child = node->nodes; !found && depth > 0 && child && *child; ++child) {
    if (!(*child)->path) continue;
    // The root adds nothing of its own, which avoids a double slash: "/" and "org" give "/org",
    // "/org" and "a" give "/org/a".
    const std::string below = (path == "/" ? "" : path) + "/" + (*child)->path;
    found = find_item_path(connection, bus_name, below, depth - 1);
  }
  g_dbus_node_info_unref(node);
  return found;
}

}  // namespace

std::optional<Watcher::Registration> item_of_process(GDBusConnection* connection, pid_t pid) {
  const std::string bus = "org.freedesktop.DBus";
  GVariant* names =
      call(connection, bus, "/org/freedesktop/DBus", bus.c_str(), "ListNames", nullptr, "(as)");
  if (!names) return std::nullopt;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  std::vector<std::string> unique;
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Unique names start with a colon, one for each connection; the well-known names are further
    // names for the same connections and would only repeat the search.
    if (name[0] == ':') unique.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);

  for (const std::string& candidate : unique) {
    GVariant* reply =
        call(connection, bus, "/org/freedesktop/DBus", bus.c_str(), "GetConnectionUnixProcessID",
             g_variant_new("(s)", candidate.c_str()), "(u)");
    if (!reply) continue;  // the connection closed meanwhile
    guint32 owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    if (owner != static_cast<guint32>(pid)) continue;
    // A process can hold several connections, so one without an item does not end the search.
    if (auto path = find_item_path(connection, candidate, "/", 8)) {
      // The path starts with a slash, so bus_name() gives the candidate and object_path() the path
      // found. The time is that of the find, not of a registration.
      return Watcher::Registration{candidate, *path, Clock::now()};
    }
  }
  return std::nullopt;
}

}  // namespace korvane::e2e
