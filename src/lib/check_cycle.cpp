#include "lib/check_cycle.hpp"

#include <atomic>
#include <ctime>
#include <exception>
#include <memory>
#include <utility>

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "shell/app.hpp"

namespace korvane {

namespace {

// `done` behind a flag, so that an outcome is handed on once whichever of a check's paths (its
// answer, or something thrown on the way) gets there first.
CheckDone once(CheckDone done) {
  struct Shared {
    std::atomic<bool> fired{false};
    CheckDone done;
  };
  auto shared = std::make_shared<Shared>();
  shared->done = std::move(done);
  return [shared](Result<std::uint32_t> outcome) {
    if (!shared->fired.exchange(true)) shared->done(std::move(outcome));
  };
}

Error current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"the check failed with an unknown error"};
  }
}

// `started` is the check's start number; its results replace the stored ones only if no
// check that started later has stored its own. The count is the check's own either way.
Result<std::uint32_t> store(shell::App& app, std::uint64_t started, Items fetched) {
  if (!fetched) return Error{fetched.error()};
  auto items = std::move(fetched).value();
  const auto count = static_cast<std::uint32_t>(items.size());
  auto& state = app.state<AppState>();
  // Overlapping checks store one after the other, so the count, the list, the time and the
  // tooltip left behind all come from the same check; tooltips are posted in that order too.
  std::lock_guard lock(state.store_mutex);
  if (started < state.stored_check) return count;
  state.stored_check = started;
  state.unread_count.set(count);
  state.notifications.set(std::move(items));
  state.last_check.set(get_now_iso());
  app.post_to_main([&app, text = tooltip_text(count), label = label_text(count)] {
    if (auto* tray = app.tray(kMain)) {
      (void)tray->set_tooltip(text);
      (void)tray->set_label(label);
    }
  });
  return count;
}

}  // namespace

void fetch_notifications(const std::string& token, Provider provider, ItemsDone done) {
  if (provider == Provider::GitHub) {
    fetch_github(token, std::move(done));
  } else {
    fetch_gitlab(token, std::move(done));
  }
}

std::string get_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string tooltip_text(std::uint32_t count) {
  return count == 0 ? "Korvane — all clear" : "Korvane — " + std::to_string(count) + " unread";
}

std::string label_text(std::uint32_t count) { return count == 0 ? "" : std::to_string(count); }

void fetch_and_store(shell::App& app, const std::string& token, CheckDone done) {
  CheckDone finish = once(std::move(done));
  try {
    auto& state = app.state<AppState>();
    const std::uint64_t started = ++state.checks_started;
    const Provider provider = state.provider.get();
    state.fetch(token, provider, [&app, started, finish](Items fetched) {
      try {
        finish(store(app, started, std::move(fetched)));
      } catch (...) {
        finish(current_exception_text());
      }
    });
  } catch (...) {
    finish(current_exception_text());
  }
}

void start_check(shell::App& app, CheckDone done) {
  CheckDone finish = once(std::move(done));
  try {
    std::optional<std::string> token = app.state<AppState>().token.get();
    if (!token) return finish(Error{kNoToken});
    fetch_and_store(app, *token, finish);
  } catch (...) {
    finish(current_exception_text());
  }
}

}  // namespace korvane
