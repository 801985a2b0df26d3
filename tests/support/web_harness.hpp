#pragma once

// Drives a real web view from a test: runs JavaScript and waits for conditions while the GLib
// main context turns, always with a time-out. The time-outs are generous: on a busy machine a
// web process takes tens of seconds to start and load a page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/main_loop.hpp"
#include "support/web_call.hpp"

namespace korvane::test {

inline constexpr std::chrono::milliseconds kWebTimeout = std::chrono::seconds(60);

// The value of `body`, run as the body of an async function (so it may `await`), as JSON;
// undefined comes back as null. Fails the test when it threw or did not finish.
inline nlohmann::json js(WebKitWebView* view, const std::string& body) {
  auto outcome = call_js(view, body, kWebTimeout);
  if (!outcome) {
    ADD_FAILURE() << "script failed: " << outcome.error() << "\n" << body;
    return nullptr;
  }
  return std::move(outcome).value();
}

// Waits until the JavaScript expression `condition` is truthy.
inline bool wait_for_js(WebKitWebView* view, const std::string& condition,
                        std::chrono::milliseconds timeout = kWebTimeout) {
  return spin_until(
      [&] {
        auto outcome = call_js(view, "return !!(" + condition + ");", kWebTimeout);
        return outcome && outcome.value() == true;
      },
      timeout);
}

}  // namespace korvane::test
