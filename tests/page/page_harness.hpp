// Drives the real page in the real window: the application is built from the real configuration
// and page files, its commands are scripted, and the test talks to the page through WebKit.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/web_window.hpp"
#include "support/case_name.hpp"
#include "support/kept_app.hpp"
#include "support/main_loop.hpp"
#include "support/web_call.hpp"

namespace korvane::page_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Generous: on a busy machine the web process takes tens of seconds to start and load the page.
inline constexpr std::chrono::milliseconds kTimeout = 60s;

// A text as a JavaScript string literal.
inline std::string js_string(std::string_view text) { return json(text).dump(); }

// Table rows carry a `name`, used for the test's name and when a failure prints the row.
using test::kCaseName;

template <class Case>
requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One scripted answer of a command.
struct Answer {
  static Answer value(json result) { return Answer{true, std::move(result), {}, false}; }
  static Answer error(std::string text) { return Answer{false, nullptr, std::move(text), false}; }
  // Kept back until the test releases it, so that a call can be left pending.
  Answer held() && {
    hold = true;
    return std::move(*this);
  }

  bool ok = true;
  json result;
  std::string error_text;
  bool hold = false;
};

struct Call {
  std::string command;
  json args;  // the decoded string arguments by key
};

// The nine commands of the application, each recording its calls and answering from a script.
class ScriptedCommands {
 public:
  ScriptedCommands() {
    answer("get_notifications", json::array());
    answer("get_unread_count", 0);
    answer("get_last_check", nullptr);
    answer("get_provider", "github");
    answer("save_provider", nullptr);
    answer("get_token", nullptr);
    answer("save_token", nullptr);
    answer("open_url", nullptr);
    answer("check_now", 0);
  }

  // Successive calls take the answers in turn; the last answer also serves every later call.
  void script(const std::string& command, std::vector<Answer> answers) {
    answers_[command] = {answers.begin(), answers.end()};
  }
  void answer(const std::string& command, json result) {
    script(command, {Answer::value(std::move(result))});
  }
  void reject(const std::string& command, std::string text) {
    script(command, {Answer::error(std::move(text))});
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.command);
    return names;
  }
  std::vector<json> args_of(std::string_view command) const {
    std::vector<json> args;
    for (const auto& call : calls_) {
      if (call.command == command) args.push_back(call.args);
    }
    return args;
  }
  std::size_t count(std::string_view command) const { return args_of(command).size(); }

  std::size_t held() const { return held_.size(); }
  // Sends the answer of the oldest pending call of `command`.
  bool release(std::string_view command) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->command != command) continue;
      Held held = std::move(*it);
      held_.erase(it);
      send(held.answer, held.responder);
      return true;
    }
    return false;
  }
  void reject_held() {
    while (!held_.empty()) {
      Held held = std::move(held_.front());
      held_.pop_front();
      held.responder.reject("the test ended");
    }
  }

  // The application's own command table, names and argument keys kept, with the scripts in
  // place of what each command does: an argument the page sends under the wrong key is refused
  // here as it would be in the program, and a command added there is scripted here too.
  shell::CommandTable table() {
    shell::CommandTable table = make_commands();
    for (auto& [name, command] : table) {
      command.run = [this, name = name](shell::App&, const shell::Args& args, shell::Responder r) {
        on_call(name, args, std::move(r));
      };
    }
    return table;
  }

 private:
  struct Held {
    std::string command;
    Answer answer;
    shell::Responder responder;
  };

  void on_call(const std::string& name, const shell::Args& args, shell::Responder responder) {
    json recorded = json::object();
    for (const auto& [key, value] : args) recorded[key] = value;
    calls_.push_back({name, std::move(recorded)});

    auto& queue = answers_[name];
    if (queue.empty()) {
      responder.reject("no scripted answer for " + name);
      return;
    }
    Answer answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    if (answer.hold) {
      held_.push_back({name, std::move(answer), std::move(responder)});
    } else {
      send(answer, responder);
    }
  }

  static void send(const Answer& answer, const shell::Responder& responder) {
    if (answer.ok) {
      responder.resolve(answer.result);
    } else {
      responder.reject(answer.error_text);
    }
  }

  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Call> calls_;
  std::deque<Held> held_;
};

// A notification record as the backend hands it to the page.
inline json notification(std::string id, std::string title, std::string repo, std::string repo_url,
                         std::string type, std::string updated_at) {
  return json{{"id", std::move(id)},
              {"title", std::move(title)},
              {"repo", std::move(repo)},
              {"repo_url", std::move(repo_url)},
              {"notification_type", std::move(type)},
              {"updated_at", std::move(updated_at)},
              {"url", nullptr}};
}

// A UTC time stamp in the form the platforms use, `offset` after the epoch milliseconds `now_ms`.
inline std::string iso_time(double now_ms, std::chrono::milliseconds offset,
                            bool with_millis = false) {
  const auto ms = static_cast<long long>(now_ms) + offset.count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string stamp = text;
  if (with_millis) {
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03lld", ms % 1000);
    stamp += millis;
  }
  return stamp + "Z";
}

// The running page. Every method runs the main loop until its answer is there (or a time-out).
class Page {
 public:
  Page(shell::App& app, shell::WebWindow& window, ScriptedCommands& commands)
      : app_(app), window_(window), commands_(commands) {}

  shell::App& app() { return app_; }
  shell::WebWindow& window() { return window_; }
  WebKitWebView* view() { return window_.view(); }
  ScriptedCommands& commands() { return commands_; }

  // Runs the main loop until `done` holds; false after `timeout`.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
    return test::spin_until(done, timeout);
  }

  // The value of a JavaScript expression, through JSON (undefined becomes null).
  Result<json> eval(const std::string& expression) {
    return parsed(
        test::evaluate_js(view(), "JSON.stringify((" + expression + ") ?? null)", kTimeout));
  }

  // The value of an async function body (it may await), through JSON.
  Result<json> eval_async(const std::string& body) {
    return parsed(test::call_js(
        view(), "return JSON.stringify((await (async () => {" + body + "\n})()) ?? null);",
        kTimeout));
  }

  // eval() that counts a script error as a test failure.
  json js(const std::string& expression) {
    auto result = eval(expression);
    if (!result) {
      ADD_FAILURE() << "script failed: " << expression << "\n  " << result.error();
      return nullptr;
    }
    return std::move(result).value();
  }

  // Waits until the expression is truthy in the page.
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = kTimeout) {
    const bool met = spin_until(
        [&] {
          auto value = eval("!!(" + condition + ")");
          return value && value.value() == true;
        },
        timeout);
    if (!met) ADD_FAILURE() << "page condition never held: " << condition;
    return met;
  }

  bool wait_for_calls(std::string_view command, std::size_t count,
                      std::chrono::milliseconds timeout = kTimeout) {
    const bool met = spin_until([&] { return commands_.count(command) >= count; }, timeout);
    if (!met) {
      ADD_FAILURE() << command << " was called " << commands_.count(command) << " times, not "
                    << count;
    }
    return met;
  }

  bool wait_loaded() {
    return wait_for(
        "location.href === " + js_string(std::string(shell::kPageOrigin) + "/index.html") +
        " && document.readyState === 'complete'");
  }

  // Returns once every answer given so far has reached the page and every call the page made in
  // response has been recorded, so that "nothing else was called" can be asserted.
  void settle() {
    std::size_t before = 0;
    do {
      before = commands_.calls().size();
      flush_main();
      // The bridge handles messages in order: when this unknown command comes back rejected,
      // every call the page sent before it has been recorded.
      auto sentinel = eval_async(
          "try { await window.__KORVANE__.invoke('page_test_sentinel'); } catch (e) {} "
          "return true;");
      if (!sentinel) ADD_FAILURE() << "sentinel call failed: " << sentinel.error();
    } while (commands_.calls().size() != before);
  }

  // Runs every callback already queued on the main loop (the bridge's replies among them).
  void flush_main() {
    bool ran = false;
    app_.post_to_main([&ran] { ran = true; });
    if (!spin_until([&] { return ran; })) ADD_FAILURE() << "the main loop did not turn";
  }

  // The script the backend evaluates in the page after the tray's Check Now.
  void run_hook() {
    auto sent = window_.eval("window.refreshNotifications?.()");
    if (!sent) ADD_FAILURE() << "the hook was not sent: " << sent.error();
  }

  void click(const std::string& selector) {
    js("document.querySelector(" + js_string(selector) + ").click()");
  }
  void set_value(const std::string& selector, const std::string& value) {
    js("document.querySelector(" + js_string(selector) + ").value = " + js_string(value));
  }
  void select_provider(const std::string& value) {
    js("(() => { const s = document.getElementById('provider-select'); s.value = " +
       js_string(value) + "; s.dispatchEvent(new Event('change')); })()");
  }
  json text(const std::string& selector) {
    return js("document.querySelector(" + js_string(selector) + ")?.textContent");
  }
  json style(const std::string& selector, const std::string& property) {
    return js("getComputedStyle(document.querySelector(" + js_string(selector) +
              ")).getPropertyValue(" + js_string(property) + ")");
  }
  std::string shown_panel() {
    const json settings = style("#settings-panel", "display");
    const json notifications = style("#notifications-panel", "display");
    if (settings == "block" && notifications == "none") return "settings";
    if (settings == "none" && notifications == "block") return "notifications";
    return "settings: " + settings.dump() + ", notifications: " + notifications.dump();
  }
  double now_ms() { return js("Date.now()").get<double>(); }

  // Writes what the window shows to a PNG file.
  Result<void> snapshot(const std::string& path) {
    return test::await_call<void>(
        "the snapshot",
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          webkit_web_view_get_snapshot(view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                       WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable, callback, data);
        },
        [path](GObject* source, GAsyncResult* result) -> Result<void> {
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!surface) {
            std::string text = error ? error->message : "no snapshot";
            if (error) g_error_free(error);
            return Error{text};
          }
          const bool written =
              cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
          if (!written) return Error{"cannot write " + path};
          return {};
        },
        kTimeout);
  }

 private:
  // The page's scripts hand their value over as JSON text (JSON.stringify in the page), so that
  // values the engine cannot pass out, such as elements, still come back.
  static Result<json> parsed(Result<json> text) {
    if (!text) return text;
    if (!text.value().is_string()) return Error{"the result is not JSON text"};
    auto value = json::parse(text.value().get<std::string>(), nullptr, false);
    if (value.is_discarded()) return Error{"the result is not JSON"};
    return value;
  }

  shell::App& app_;
  shell::WebWindow& window_;
  ScriptedCommands& commands_;
};

// Each test builds the application with the scripted commands, lets it create its window and
// load the page, and runs its body inside the application's event loop.
class PageTest : public ::testing::Test {
 protected:
  ScriptedCommands commands;
  // Changes the application's configuration before it is built.
  std::function<void(shell::Config&)> configure;

  void run_page(const std::function<void(Page&)>& body) { (void)run_app(body); }

  // As run_page, with `on_event` seeing every run event first and `before_leaving` run once the
  // body is done. Returns the exit status the body requested, if any.
  std::optional<int> run_app(const std::function<void(Page&)>& body,
                             const shell::RunCallback& on_event = {},
                             const std::function<void()>& before_leaving = {}) {
    auto config = make_config();
    EXPECT_TRUE(config) << config.error();
    if (!config) return std::nullopt;
    if (configure) configure(config.value());
    auto built = shell::Builder().commands(commands.table()).build(std::move(config).value());
    EXPECT_TRUE(built) << built.error();
    if (!built) return std::nullopt;
    shell::App& app = test::keep(std::move(built).value());
    std::optional<int> requested;
    bool ran = false;
    const int status = app.run([&](shell::App& app, const shell::RunEvent& event) {
      if (on_event) on_event(app, event);
      if (event.kind != shell::RunEvent::Kind::Ready) return;
      app.post_to_main([&] {
        ran = true;
        auto* window = dynamic_cast<shell::WebWindow*>(app.window(kMain));
        if (!window) {
          ADD_FAILURE() << "the application has no web window \"main\"";
        } else {
          Page page(app, *window, commands);
          if (page.wait_loaded()) body(page);
          requested = app.requested_exit();
          if (before_leaving) before_leaving();
          // Answer what is still pending while the page can receive it.
          commands.reject_held();
          page.flush_main();
        }
        app.exit(0);
      });
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(status, 0);
    return requested;
  }
};

}  // namespace korvane::page_test
