#include "shell/announcer.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

// A notification as a screen reader expects to find one: an accessible of no widget, with the
// role and a name, and a state set that says it is on screen. Orca 43 ignores events from an
// object whose state set is empty, which a bare AtkObject's is.
struct KorvaneNotice {
  AtkObject parent;
};
struct KorvaneNoticeClass {
  AtkObjectClass parent_class;
};

G_DEFINE_TYPE(KorvaneNotice, korvane_notice, ATK_TYPE_OBJECT)

static AtkStateSet* korvane_notice_ref_state_set(AtkObject*) {
  AtkStateSet* states = atk_state_set_new();
  atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  atk_state_set_add_state(states, ATK_STATE_SHOWING);
  return states;
}

static void korvane_notice_class_init(KorvaneNoticeClass* klass) {
  ATK_OBJECT_CLASS(klass)->ref_state_set = korvane_notice_ref_state_set;
}

static void korvane_notice_init(KorvaneNotice*) {}

namespace korvane::shell {

namespace {

constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";

// The event's name split as the bridge splits it: class, name, detail.
std::vector<std::string_view> parts(std::string_view event) {
  std::vector<std::string_view> out;
  for (int i = 0; i < 2; ++i) {
    const auto colon = event.find(':');
    if (colon == std::string_view::npos) break;
    out.push_back(event.substr(0, colon));
    event.remove_prefix(colon + 1);
  }
  out.push_back(event);
  return out;
}

// The first two strings of a registry answer or signal, (ss) or (ssas): the client and its
// event.
bool listener_of(GVariant* tuple, std::string& bus, std::string& event) {
  if (!g_variant_is_of_type(tuple, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(tuple) < 2) {
    return false;
  }
  GVariantPtr first(g_variant_get_child_value(tuple, 0));
  GVariantPtr second(g_variant_get_child_value(tuple, 1));
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(second.get(), G_VARIANT_TYPE_STRING)) {
    return false;
  }
  bus = g_variant_get_string(first.get(), nullptr);
  event = g_variant_get_string(second.get(), nullptr);
  return true;
}

// GTK loads the accessibility bridge unless told not to; without it nothing reaches the bus.
bool bridge_loaded() {
  const char* off = g_getenv("NO_AT_BRIDGE");
  return !off || std::atoi(off) != 1;
}

}  // namespace

bool AnnouncementListeners::covers_announcement(std::string_view event) {
  // The bridge's own rule: every part the listener names must match, an empty one ends it.
  static constexpr std::string_view wanted[] = {"Object", "Announcement", ""};
  const auto named = parts(event);
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (named[i].empty()) return true;
    if (named[i] != wanted[i]) return false;
  }
  return true;
}

void AnnouncementListeners::reset(std::vector<Listener> listeners) {
  listeners_ = std::move(listeners);
}

void AnnouncementListeners::registered(std::string bus, std::string event) {
  listeners_.emplace_back(std::move(bus), std::move(event));
}

void AnnouncementListeners::deregistered(const std::string& bus, const std::string& event) {
  // One registration each: a client that asked twice deregisters twice.
  const auto found = std::find(listeners_.begin(), listeners_.end(), Listener{bus, event});
  if (found != listeners_.end()) listeners_.erase(found);
}

void AnnouncementListeners::vanished(const std::string& bus) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.first == bus; });
}

bool AnnouncementListeners::heard() const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [](const Listener& l) { return covers_announcement(l.second); });
}

Announcer::Announcer() {
  if (!bridge_loaded()) return;
  // The bus the bridge uses: the address it was given, else the one the session's bus launcher
  // hands out.
  if (const char* address = g_getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
    connect(address);
    return;
  }
  GObjectPtr<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session) return;
  g_dbus_connection_call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                         "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
                         cancel_.get(), on_bus_address, this);
}

Announcer::~Announcer() {
  g_cancellable_cancel(cancel_.get());
  if (bus_) {
    g_signal_handlers_disconnect_by_data(bus_.get(), this);
    if (registry_signals_) g_dbus_connection_signal_unsubscribe(bus_.get(), registry_signals_);
    if (owner_changes_) g_dbus_connection_signal_unsubscribe(bus_.get(), owner_changes_);
  }
}

void Announcer::on_bus_address(GObject* source, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_ptr(error)));
  // Cancelled: the announcer is gone.
  if (!reply) return;
  auto* self = static_cast<Announcer*>(data);
  const char* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return;
  self->connect(address);
}

void Announcer::connect(const char* address) {
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel_.get(), on_bus_connected, this);
}

void Announcer::on_bus_connected(GObject*, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(result, out_ptr(error)));
  if (!bus) return;
  static_cast<Announcer*>(data)->on_bus(bus.get());
}

void Announcer::on_bus(GDBusConnection* bus) {
  bus_ = retain(bus);
  // A bus that went away takes its listeners with it.
  g_signal_connect(bus, "closed",
                   G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                     static_cast<Announcer*>(data)->listeners_.reset({});
                   }),
                   this);
  // Subscribed before the list is asked for, so that nothing registered in between is missed.
  registry_signals_ = g_dbus_connection_signal_subscribe(
      bus, kRegistryName, kRegistryInterface, nullptr, kRegistryPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_registry_signal, this, nullptr);
  owner_changes_ = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, this,
      nullptr);
  g_dbus_connection_call(bus, kRegistryName, kRegistryPath, kRegistryInterface,
                         "GetRegisteredEvents", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancel_.get(), on_registered_events, this);
}

void Announcer::on_registered_events(GObject* source, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_ptr(error)));
  if (!reply) return;
  auto* self = static_cast<Announcer*>(data);
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE_TUPLE) ||
      g_variant_n_children(reply.get()) != 1) {
    return;
  }
  GVariantPtr array(g_variant_get_child_value(reply.get(), 0));
  if (!g_variant_is_of_type(array.get(), G_VARIANT_TYPE_ARRAY)) return;
  std::vector<AnnouncementListeners::Listener> listeners;
  const gsize n = g_variant_n_children(array.get());
  for (gsize i = 0; i < n; ++i) {
    GVariantPtr entry(g_variant_get_child_value(array.get(), i));
    std::string bus, event;
    if (listener_of(entry.get(), bus, event)) listeners.emplace_back(bus, event);
  }
  // Some registries keep the listeners of clients that have ended: each client named is asked
  // after, and forgotten if it is gone.
  std::vector<std::string> clients;
  for (const auto& [bus, event] : listeners) {
    if (std::find(clients.begin(), clients.end(), bus) == clients.end()) clients.push_back(bus);
  }
  self->listeners_.reset(std::move(listeners));
  for (auto& client : clients) {
    auto* query = new OwnerQuery{self, std::move(client)};
    g_dbus_connection_call(self->bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", query->client.c_str()), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancel_.get(), on_owner_answer, query);
  }
}

void Announcer::on_owner_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<OwnerQuery> query(static_cast<OwnerQuery*>(data));
  GErrorPtr error;
  GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, out_ptr(error)));
  if (!reply) return;
  gboolean owned = TRUE;
  g_variant_get(reply.get(), "(b)", &owned);
  if (!owned) query->self->listeners_.vanished(query->client);
}

void Announcer::on_registry_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<Announcer*>(data);
  std::string bus, event;
  if (!listener_of(parameters, bus, event)) return;
  if (g_strcmp0(signal, "EventListenerRegistered") == 0) {
    self->listeners_.registered(std::move(bus), std::move(event));
  } else if (g_strcmp0(signal, "EventListenerDeregistered") == 0) {
    self->listeners_.deregistered(bus, event);
  }
}

void Announcer::on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                      const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<Announcer*>(data);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (!*new_owner) self->listeners_.vanished(name);
}

void Announcer::say(AtkObject* from, const std::string& text) {
  if (!from || text.empty()) return;
  if (listeners_.heard()) {
    static const guint signal = g_signal_lookup("announcement", ATK_TYPE_OBJECT);
    if (signal != 0) {
      g_signal_emit(from, signal, 0, text.c_str());
      return;
    }
  }
  notify(from, text);
}

// A new object for every text: a reader that caches an object's name would otherwise say the
// old one.
void Announcer::notify(AtkObject* from, const std::string& text) {
  auto notice = adopt(static_cast<AtkObject*>(g_object_new(korvane_notice_get_type(), nullptr)));
  atk_object_set_role(notice.get(), ATK_ROLE_NOTIFICATION);
  atk_object_set_name(notice.get(), text.c_str());
  atk_object_set_parent(notice.get(), from);
  atk_object_notify_state_change(notice.get(), ATK_STATE_SHOWING, TRUE);
  notice_ = std::move(notice);
}

}  // namespace korvane::shell
