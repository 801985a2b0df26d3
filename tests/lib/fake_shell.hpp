#pragma once

// A headless application with a recording window and tray icon, a scripted platform client,
// and a way to turn the GLib default main context with a time-out.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app_state.hpp"
#include "lib/check_cycle.hpp"
#include "shell/app.hpp"
#include "support/kept_app.hpp"
#include "support/main_loop.hpp"

namespace korvane::fake {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using test::spin_for;
using test::spin_until;

// What a fake window was asked to do. Shared with the test, since the application owns the
// window and drops it on its way out.
struct WindowRecord {
  std::mutex mutex;
  std::vector<std::string> calls;  // "show", "hide", "focus", "eval:<script>"; not queries
  std::vector<std::thread::id> threads;
  bool visible = false;
  bool fail_is_visible = false;
  bool fail_show = false;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeWindow final : public shell::Window {
 public:
  FakeWindow(std::string label, std::shared_ptr<WindowRecord> record)
      : label_(std::move(label)), record_(std::move(record)) {}

  const std::string& label() const override { return label_; }
  Result<void> show() override {
    note("show");
    std::lock_guard lock(record_->mutex);
    if (record_->fail_show) return Error{"show failed"};
    record_->visible = true;
    return {};
  }
  Result<void> hide() override {
    note("hide");
    std::lock_guard lock(record_->mutex);
    record_->visible = false;
    return {};
  }
  Result<void> focus() override {
    note("focus");
    return {};
  }
  Result<bool> is_visible() const override {
    std::lock_guard lock(record_->mutex);
    record_->threads.push_back(std::this_thread::get_id());
    if (record_->fail_is_visible) return Error{"no answer"};
    return record_->visible;
  }
  Result<void> eval(const std::string& script) override {
    note("eval:" + script);
    return {};
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
    record_->threads.push_back(std::this_thread::get_id());
  }

  std::string label_;
  std::shared_ptr<WindowRecord> record_;
};

struct TrayRecord {
  std::mutex mutex;
  std::string tooltip;
  std::string label;
  std::vector<std::string> set_calls;
  std::vector<std::string> label_calls;
  std::vector<std::thread::id> threads;

  std::string current() {
    std::lock_guard lock(mutex);
    return tooltip;
  }
  std::string current_label() {
    std::lock_guard lock(mutex);
    return label;
  }
  std::vector<std::string> sets() {
    std::lock_guard lock(mutex);
    return set_calls;
  }
  std::vector<std::string> label_sets() {
    std::lock_guard lock(mutex);
    return label_calls;
  }
};

class FakeTray final : public shell::TrayIcon {
 public:
  FakeTray(std::string id, std::shared_ptr<TrayRecord> record)
      : id_(std::move(id)), record_(std::move(record)) {}

  const std::string& id() const override { return id_; }
  const std::string& tooltip() const override { return tooltip_; }
  Result<void> set_tooltip(const std::string& text) override {
    std::lock_guard lock(record_->mutex);
    record_->tooltip = tooltip_ = text;
    record_->set_calls.push_back(text);
    record_->threads.push_back(std::this_thread::get_id());
    return {};
  }
  Result<void> set_label(const std::string& text) override {
    std::lock_guard lock(record_->mutex);
    record_->label = text;
    record_->label_calls.push_back(text);
    record_->threads.push_back(std::this_thread::get_id());
    return {};
  }

 private:
  std::string id_;
  std::string tooltip_;
  std::shared_ptr<TrayRecord> record_;
};

// A platform client for tests that set none: no test reaches a real platform by mistake.
inline void no_platform(const std::string&, Provider, ItemsDone done) {
  ADD_FAILURE() << "a check reached for a platform, and the test set none";
  done(Error{"no platform in this test"});
}

// A headless application with a fresh AppState, whose checks reach no platform until the test
// sets one (state().fetch). Kept until the process ends, as every application is.
class TestApp {
 public:
  TestApp() {
    shell::Config config;
    config.headless = true;
    auto state = std::make_shared<AppState>();
    state->fetch = no_platform;
    auto built = shell::Builder().manage(std::move(state)).build(std::move(config));
    if (!built) throw std::runtime_error(built.error());
    app_ = &test::keep(std::move(built).value());
  }

  ~TestApp() {
    // Whatever the loop of this application still does later, it does without a token.
    state().token.set(std::nullopt);
  }

  shell::App& app() { return *app_; }
  AppState& state() { return app_->state<AppState>(); }

  std::shared_ptr<WindowRecord> add_window(const std::string& label = "main") {
    auto record = std::make_shared<WindowRecord>();
    app_->add_window(std::make_unique<FakeWindow>(label, record));
    return record;
  }

  std::shared_ptr<TrayRecord> add_tray(const std::string& id = "main",
                                       const std::string& tooltip = "Korvane") {
    auto record = std::make_shared<TrayRecord>();
    auto tray = std::make_unique<FakeTray>(id, record);
    (void)tray->set_tooltip(tooltip);
    {
      std::lock_guard lock(record->mutex);
      record->set_calls.clear();
      record->threads.clear();
    }
    app_->add_tray(std::move(tray));
    return record;
  }

 private:
  shell::App* app_ = nullptr;
};

// An item whose title holds a quote and a non-ASCII letter, so that encodings show; every
// other one has no subject address.
inline NotificationItem item(const std::string& id, std::optional<std::string> url = std::nullopt,
                             const std::string& repo = "octo/repo") {
  return {
      .id = id,
      .title = "Item \"" + id + "\" \u00E9",
      .repo = repo,
      .repo_url = "https://github.com/" + repo,
      .notification_type = "Issue",
      .updated_at = "2025-03-07T14:05:09Z",
      .url = std::move(url),
  };
}

inline std::vector<NotificationItem> items(std::size_t count, const std::string& prefix = "n") {
  std::vector<NotificationItem> list;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = prefix + std::to_string(i);
    list.push_back(item(id, i % 2 ? std::nullopt : std::optional<std::string>("https://x/" + id)));
  }
  return list;
}

using BlockingFetch = std::function<Items(const std::string& token, Provider provider)>;

// A platform client made of a blocking function: each call runs it on a thread of its own and
// hands its answer on from there, as the real clients do from the network thread.
inline Fetcher on_thread(BlockingFetch fetch) {
  return [fetch = std::move(fetch)](const std::string& token, Provider provider, ItemsDone done) {
    std::thread([fetch, token, provider, done = std::move(done)] {
      done(fetch(token, provider));
    }).detach();
  };
}

// A platform client that answers from a script, one entry per call (the last one repeats),
// and records each call: its token, provider, start and end. A call can be held until the test
// releases it.
class ScriptedFetcher {
 public:
  using Answer = Result<std::vector<NotificationItem>>;

  struct Call {
    std::string token;
    Provider provider;
    Clock::time_point started;
    Clock::time_point ended;  // epoch while it runs
  };

  explicit ScriptedFetcher(std::vector<Answer> script = {std::vector<NotificationItem>{}})
      : shared_(std::make_shared<Shared>()) {
    shared_->script.assign(script.begin(), script.end());
  }

  // Each call takes at least this long.
  void set_duration(std::chrono::milliseconds duration) {
    std::lock_guard lock(shared_->mutex);
    shared_->duration = duration;
  }

  // While held, calls wait (at most a minute) until release().
  void hold() {
    std::lock_guard lock(shared_->mutex);
    shared_->held = true;
  }
  void release() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->held = false;
    }
    shared_->changed.notify_all();
  }

  void push(Answer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->script.push_back(std::move(answer));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
  }
  std::size_t started() const { return calls().size(); }
  std::size_t finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
  }
  std::size_t running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls.size() - shared_->finished;
  }
  std::size_t most_at_once() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->most_at_once;
  }

  Fetcher fetcher() const {
    return on_thread([shared = shared_](const std::string& token, Provider provider) -> Answer {
      std::unique_lock lock(shared->mutex);
      const std::size_t index = shared->calls.size();
      shared->calls.push_back({token, provider, Clock::now(), {}});
      shared->most_at_once =
          std::max(shared->most_at_once, shared->calls.size() - shared->finished);
      const auto until = Clock::now() + shared->duration;
      shared->changed.wait_until(lock, until, [] { return false; });
      shared->changed.wait_for(lock, 60s, [&] { return !shared->held; });
      Answer answer =
          shared->script.empty() ? Answer(std::vector<NotificationItem>{}) : shared->script.front();
      if (shared->script.size() > 1) shared->script.pop_front();
      shared->calls[index].ended = Clock::now();
      ++shared->finished;
      return answer;
    });
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Answer> script;
    std::vector<Call> calls;
    std::size_t finished = 0;
    std::size_t most_at_once = 0;
    std::chrono::milliseconds duration{0};
    bool held = false;
  };
  std::shared_ptr<Shared> shared_;
};

// A platform client whose calls each wait until the test answers them, in any order and from
// the test's own thread: call i is the i-th call made.
class HeldFetcher {
 public:
  Fetcher fetcher() const {
    return [shared = shared_](const std::string&, Provider, ItemsDone done) {
      std::lock_guard lock(shared->mutex);
      shared->waiting.push_back(std::move(done));
    };
  }

  std::size_t calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting.size();
  }

  // Hands call `index` its answer; false when there is no such call or it was answered.
  bool answer(std::size_t index, Items answer) {
    ItemsDone done;
    {
      std::lock_guard lock(shared_->mutex);
      if (index >= shared_->waiting.size() || !shared_->waiting[index]) return false;
      done = std::exchange(shared_->waiting[index], nullptr);
    }
    done(std::move(answer));
    return true;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<ItemsDone> waiting;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace korvane::fake
