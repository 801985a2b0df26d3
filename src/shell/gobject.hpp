#pragma once

// Owning types for the GLib resources the shell holds: references, errors, byte buffers, main
// loop sources and session bus registrations. Each frees what it owns when it goes, so a class
// that holds them needs no destructor of its own beyond the order of its members.
#include <gio/gio.h>
#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace korvane::shell {

// A deleter that calls `Free` on a non-null pointer; `Free` may return anything.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

// Owns one reference or allocation released with `Free`.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

// Owns one full (not floating) reference.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over the reference a constructor returned. A floating one (a new widget, menu item and
// the like) is sunk first, so the pointer always owns a full reference that it drops.
template <class T>
GObjectPtr<T> adopt(T* object) {
  if (object && g_object_is_floating(object)) g_object_ref_sink(object);
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to an object someone else owns.
template <class T>
GObjectPtr<T> retain(T* object) {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

using GCharPtr = Owned<gchar, g_free>;
using GStrvPtr = Owned<gchar*, g_strfreev>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;

// Hands a GErrorPtr to a function that reports through a `GError**`:
//   GErrorPtr error;
//   if (!g_file_get_contents(path, &text, &size, out_ptr(error))) ... error->message ...
// At the end of the call's full expression the pointer holds the error that call set, or
// nothing: an earlier error never survives a later call.
class GErrorOut {
 public:
  explicit GErrorOut(GErrorPtr& owner) : owner_(owner) {}
  ~GErrorOut() { owner_.reset(raw_); }
  GErrorOut(const GErrorOut&) = delete;
  GErrorOut& operator=(const GErrorOut&) = delete;

  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};

inline GErrorOut out_ptr(GErrorPtr& owner) { return GErrorOut(owner); }

// A numeric GLib registration (a main loop source, a bus name watch) that `Remove` undoes when
// the holder goes. Zero holds nothing. Move-only.
template <auto Remove>
class Registration {
 public:
  Registration() = default;
  explicit Registration(guint id) : id_(id) {}
  ~Registration() { reset(); }
  Registration(Registration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  explicit operator bool() const { return id_ != 0; }
  guint get() const { return id_; }

  // Undoes the registration now.
  void reset() {
    if (id_) Remove(std::exchange(id_, 0));
  }
  // Forgets the id without undoing it: for a source that is ending by returning
  // G_SOURCE_REMOVE, whose id GLib no longer knows.
  guint release() { return std::exchange(id_, 0); }

 private:
  guint id_ = 0;
};

using SourceId = Registration<g_source_remove>;
using BusWatch = Registration<g_bus_unwatch_name>;

// An object exported on a bus connection, unregistered when the holder goes.
class ExportedObject {
 public:
  ExportedObject() = default;
  ExportedObject(GDBusConnection* connection, guint id)
      : connection_(retain(connection)), id_(id) {}
  ~ExportedObject() { reset(); }
  ExportedObject(ExportedObject&& other) noexcept
      : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}
  ExportedObject& operator=(ExportedObject&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::move(other.connection_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ExportedObject(const ExportedObject&) = delete;
  ExportedObject& operator=(const ExportedObject&) = delete;

  explicit operator bool() const { return id_ != 0; }

  void reset() {
    if (id_) g_dbus_connection_unregister_object(connection_.get(), std::exchange(id_, 0));
    connection_.reset();
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  guint id_ = 0;
};

// A well-known name this process was granted with the bus daemon's RequestName, given back
// with ReleaseName (synchronously, so the next owner can take it at once) when the holder goes.
class BusName {
 public:
  BusName() = default;
  BusName(GDBusConnection* connection, std::string name)
      : connection_(retain(connection)), name_(std::move(name)) {}
  ~BusName() { reset(); }
  BusName(BusName&& other) noexcept
      : connection_(std::move(other.connection_)), name_(std::move(other.name_)) {}
  BusName& operator=(BusName&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = std::move(other.connection_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  BusName(const BusName&) = delete;
  BusName& operator=(const BusName&) = delete;

  explicit operator bool() const { return connection_ != nullptr; }

  void reset() {
    if (!connection_) return;
    GVariantPtr reply(g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    connection_.reset();
  }

 private:
  GObjectPtr<GDBusConnection> connection_;
  std::string name_;
};

}  // namespace korvane::shell
