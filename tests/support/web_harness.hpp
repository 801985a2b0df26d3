#pragma once

// Drives a real web view from a test: runs JavaScript and waits for conditions while the GLib
// main context turns, always with a time-out. The time-outs are generous: on a busy machine a
// web process takes tens of seconds to start and load a page.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/main_loop.hpp"

namespace korvane::test {

inline constexpr std::chrono::milliseconds kWebTimeout = std::chrono::seconds(60);

struct JsOutcome {
  std::optional<nlohmann::json> value;  // the result, when the script did not throw
  std::string error;                    // the exception's message otherwise
};

// Runs `body` as the body of an async function (so it may `await`) and returns its result as
// JSON. Undefined comes back as null.
inline JsOutcome run_js(WebKitWebView* view, const std::string& body,
                        std::chrono::milliseconds timeout = kWebTimeout) {
  struct Pending {
    bool done = false;
    JsOutcome outcome;
  } pending;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          p->outcome.error = error ? error->message : "unknown error";
          if (error) g_error_free(error);
        } else {
          if (jsc_value_is_undefined(value)) {
            p->outcome.value = nullptr;
          } else {
            char* json = jsc_value_to_json(value, 0);
            p->outcome.value = json ? nlohmann::json::parse(json, nullptr, false) : nullptr;
            g_free(json);
          }
          g_object_unref(value);
        }
        p->done = true;
      },
      &pending);
  if (!spin_until([&] { return pending.done; }, timeout)) {
    ADD_FAILURE() << "script did not finish in time: " << body;
    // The callback still points at `pending`; let it land before the frame goes away.
    spin_until([&] { return pending.done; }, std::chrono::seconds(30));
  }
  return pending.outcome;
}

// The script's value, failing the test when it threw.
inline nlohmann::json js(WebKitWebView* view, const std::string& body) {
  auto outcome = run_js(view, body);
  EXPECT_TRUE(outcome.value) << "script threw: " << outcome.error << "\n" << body;
  return outcome.value.value_or(nullptr);
}

// Waits until the JavaScript expression `condition` is truthy.
inline bool wait_for_js(WebKitWebView* view, const std::string& condition,
                        std::chrono::milliseconds timeout = kWebTimeout) {
  return spin_until(
      [&] {
        auto outcome = run_js(view, "return !!(" + condition + ");");
        return outcome.value && *outcome.value == true;
      },
      timeout);
}

}  // namespace korvane::test
