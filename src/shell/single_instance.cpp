#include "shell/single_instance.hpp"

#include <algorithm>
#include <cstdlib>

#include "shell/gobject.hpp"

namespace korvane::shell {

namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// The bus daemon's answers to RequestName.
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
constexpr guint32 kDoNotQueue = 4;

// Long enough for an owner that is still starting its engine; a healthy one answers in
// milliseconds.
constexpr int kActivateTimeoutMs = 5000;

// "dev.korvane.korvane" → "/dev/korvane/korvane", as org.freedesktop.Application expects.
std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  std::replace(path.begin(), path.end(), '.', '/');
  std::replace(path.begin(), path.end(), '-', '_');
  return path;
}

GVariant* platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // Lets the owner's window manager accept the focus request that follows a launch.
  if (const char* startup = std::getenv("DESKTOP_STARTUP_ID"); startup && *startup) {
    g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(startup));
  }
  return g_variant_new("(a{sv})", &builder);
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id,
                                                      GDBusConnection* connection) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->connection_ =
      connection ? retain(connection) : adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!self->connection_) return self;  // no session bus: run as the only one
  GDBusConnection* bus = self->connection_.get();
  const std::string path = object_path(app_id);

  // The object is in place before the name is owned, so a start that sees the name can call it.
  Owned<GDBusNodeInfo, g_dbus_node_info_unref> node(
      g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  static const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};
  self->object_ = ExportedObject(
      bus, g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0], &kVTable,
                                             self.get(), nullptr, nullptr));

  // Two rounds: an owner that leaves between our request and our call frees the name for us.
  for (int round = 0; round < 2; ++round) {
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", app_id.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, out_ptr(error)));
    if (!reply) break;  // a bus that refuses us the name: run as the only one
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      self->role_ = Role::Primary;
      self->name_ = BusName(bus, app_id);
      return self;
    }

    reply.reset(g_dbus_connection_call_sync(
        bus, app_id.c_str(), path.c_str(), kInterface, "Activate", platform_data(), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, out_ptr(error)));
    self->role_ = Role::Forwarded;
    if (reply) {
      self->error_.clear();
      break;
    }
    self->error_ = error ? error->message : "no answer";
    const bool owner_gone =
        error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    if (!owner_gone) break;
  }
  self->object_.reset();
  return self;
}

void SingleInstance::on_activate(std::function<void()> handler) {
  handler_ = std::move(handler);
  for (; pending_ > 0 && handler_; --pending_) handler_();
}

void SingleInstance::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* method, GVariant*,
                                    GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<SingleInstance*>(data);
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "Unknown method %s", method);
    return;
  }
  // Answered first: the caller only waits to know that the request arrived.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->handler_) {
    self->handler_();
  } else {
    ++self->pending_;
  }
}

}  // namespace korvane::shell
