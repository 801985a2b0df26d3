#include "lib/check_cycle.hpp"

#include <ctime>

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "shell/app.hpp"

namespace korvane {

Result<std::vector<NotificationItem>> fetch_notifications(const std::string& token,
                                                          Provider provider) {
  return provider == Provider::GitHub ? fetch_github(token) : fetch_gitlab(token);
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

Result<std::uint32_t> fetch_and_store(shell::App& app, const std::string& token,
                                      const Fetcher& fetch) {
  auto& state = app.state<AppState>();
  const Provider provider = state.provider.get();

  auto fetched = fetch(token, provider);
  if (!fetched) return Error{fetched.error()};

  auto items = std::move(fetched).value();
  const auto count = static_cast<std::uint32_t>(items.size());
  {
    // Overlapping checks store one after the other, so the count, the list, the time and the
    // tooltip left behind all come from the same check.
    std::lock_guard store(state.store_mutex);
    state.unread_count.set(count);
    state.notifications.set(std::move(items));
    state.last_check.set(get_now_iso());
    app.post_to_main([&app, text = tooltip_text(count)] {
      if (auto* tray = app.tray(kMain)) (void)tray->set_tooltip(text);
    });
  }
  return count;
}

}  // namespace korvane
