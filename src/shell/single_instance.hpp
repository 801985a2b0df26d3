#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "shell/gobject.hpp"

namespace korvane::shell {

// One running instance per desktop session: the first start owns the application identifier as
// a name on the session bus and answers org.freedesktop.Application.Activate on the object path
// made from it; a later start asks the owner to activate and then has nothing else to do.
class SingleInstance {
 public:
  enum class Role {
    Primary,    // this process owns the name
    Forwarded,  // another process owns it and has been asked to activate
    Alone,      // no session bus: nothing to share, nothing to ask
  };

  // Claims `app_id` on `connection`, or on the session bus when it is null. Never runs the main
  // loop; activations are answered on the main context once it runs.
  static std::unique_ptr<SingleInstance> claim(const std::string& app_id,
                                               GDBusConnection* connection = nullptr);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Why a forward failed, when role() is Forwarded and the owner did not answer.
  const std::string& error() const { return error_; }

  // Main thread. Called for every activation from now on, and at once for those that arrived
  // before a handler was set.
  void on_activate(std::function<void()> handler);

 private:
  SingleInstance() = default;

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                             gpointer self);

  Role role_ = Role::Alone;
  std::string error_;
  // Given up in the reverse order: the object leaves the bus, then the name, then the connection.
  GObjectPtr<GDBusConnection> connection_;
  BusName name_;
  ExportedObject object_;
  int pending_ = 0;
  std::function<void()> handler_;
};

}  // namespace korvane::shell
