#pragma once

// Awaiting one asynchronous WebKit call from a test, always with a time-out. The call's callback
// may come after the test has given up on it (WebKit runs it once the web process answers, or
// with a cancellation error): it writes only into state it shares with the waiter, so a late
// answer lands in memory that still exists instead of a stack frame that is gone.
#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "support/main_loop.hpp"

namespace korvane::test {

// Begins the call, handing WebKit the cancellable, the callback and its data.
using StartCall = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Starts a call in GIO's asynchronous style and turns the default main context until its
// callback has run, at most `timeout`. `finish` runs in the callback: it calls the call's
// _finish function and makes the outcome of its value. Past the time-out the call is cancelled
// and the error names `what`, the thing that was awaited.
template <class T>
Result<T> await_call(const std::string& what, const StartCall& start,
                     std::function<Result<T>(GObject*, GAsyncResult*)> finish,
                     std::chrono::milliseconds timeout) {
  struct State {
    std::function<Result<T>(GObject*, GAsyncResult*)> finish;
    std::optional<Result<T>> outcome;
  };
  auto state = std::make_shared<State>();
  state->finish = std::move(finish);
  std::unique_ptr<GCancellable, decltype(&g_object_unref)> cancellable(g_cancellable_new(),
                                                                       g_object_unref);
  start(
      cancellable.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> keep(static_cast<std::shared_ptr<State>*>(data));
        State& shared = **keep;
        shared.outcome = shared.finish(source, result);
      },
      new std::shared_ptr<State>(state));
  if (!spin_until([&] { return state->outcome.has_value(); }, timeout)) {
    g_cancellable_cancel(cancellable.get());
    return Error{what + " did not finish within " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                 " s"};
  }
  return std::move(*state->outcome);
}

// How a script is named in a time-out: its beginning, on one line.
inline std::string script_name(const std::string& script) {
  constexpr std::size_t kShown = 160;
  std::string shown = script.substr(0, kShown);
  for (char& c : shown) {
    if (c == '\n') c = ' ';
  }
  return "the script `" + shown + (script.size() > kShown ? "…" : "") + "`";
}

// A JavaScript value as JSON, undefined (and anything JSON has no form for) as null; or the
// error of the call that should have produced it.
inline Result<nlohmann::json> json_of(JSCValue* value, GError* error) {
  if (!value) {
    std::string text = error ? error->message : "no result";
    if (error) g_error_free(error);
    return Error{text};
  }
  nlohmann::json result = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) result = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
  }
  g_object_unref(value);
  if (result.is_discarded()) return Error{"the script's value is not JSON"};
  return result;
}

// Evaluates `script` in the page's main world; its value as JSON.
inline Result<nlohmann::json> evaluate_js(WebKitWebView* view, const std::string& script,
                                          std::chrono::milliseconds timeout) {
  return await_call<nlohmann::json>(
      script_name(script),
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        webkit_web_view_evaluate_javascript(view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            cancellable, callback, data);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        return json_of(value, error);
      },
      timeout);
}

// Runs `body` as the body of an async function (so it may `await`); its result as JSON once the
// function's promise settles.
inline Result<nlohmann::json> call_js(WebKitWebView* view, const std::string& body,
                                      std::chrono::milliseconds timeout) {
  return await_call<nlohmann::json>(
      script_name(body),
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
            cancellable, callback, data);
      },
      [](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        return json_of(value, error);
      },
      timeout);
}

}  // namespace korvane::test
