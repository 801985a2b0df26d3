#pragma once

// Turning the default GLib main context from a test, always with a time-out, so that no test
// hangs on an event that never comes.
#include <glib.h>

#include <chrono>
#include <functional>

namespace korvane::test {

// Turns the default main context until `done` holds or `timeout` passes; true when it held.
// The context blocks between events, woken every few milliseconds to look at `done` again, so
// conditions set from other threads are seen without a busy loop.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const gint64 deadline = g_get_monotonic_time() + timeout.count() * 1000;
  const guint heartbeat = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(heartbeat);
  return met;
}

// Turns the default main context for `duration`, and then until whatever was queued on it has
// run: on a busy machine the whole duration can pass before the first turn.
inline void spin_for(std::chrono::milliseconds duration) {
  const gint64 until = g_get_monotonic_time() + duration.count() * 1000;
  spin_until([&] { return g_get_monotonic_time() >= until; }, duration + std::chrono::seconds(1));
  // Bounded, since a source that is always ready would keep it turning.
  for (int turns = 0; turns < 1000 && g_main_context_pending(nullptr); ++turns) {
    g_main_context_iteration(nullptr, FALSE);
  }
}

}  // namespace korvane::test
