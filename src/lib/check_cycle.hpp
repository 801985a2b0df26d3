#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "lib/app_state.hpp"

namespace korvane {

namespace shell {
class App;
}

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string get_now_iso();

std::string tooltip_text(std::uint32_t count);
// Beside the tray icon, for hosts without tooltips: the number alone while there is any.
std::string label_text(std::uint32_t count);

using CheckDone = std::function<void(Result<std::uint32_t>)>;

// One check with `token`, through the application's fetcher: on success stores count, list and time
// in AppState, posts the tooltip and label of tray "main" to the main thread and yields the count,
// but stores nothing when a check that started after it has already stored its results (it still
// yields its own count); on failure changes nothing and yields the error text. Returns at once;
// `done` runs once, on the thread the answer arrives on (the network thread), or before the call
// returns when nothing could be sent.
void fetch_and_store(shell::App& app, const std::string& token, CheckDone done);

// The one road of every check (the loop, the tray's Check Now and `check_now`): copies the
// token and, when there is one, runs fetch_and_store; without one nothing is asked and `done`
// gets "No access token configured". Nothing thrown on the way escapes: it becomes the error
// text.
void start_check(shell::App& app, CheckDone done);

inline constexpr const char* kNoToken = "No access token configured";

}  // namespace korvane
