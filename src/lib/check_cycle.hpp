#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "providers/platform_client.hpp"

namespace korvane {

namespace shell {
class App;
}

// Starts one platform call and hands its outcome to `done` exactly once, from whatever thread
// the answer arrives on. The seam through which every check reaches a platform; tests point it
// elsewhere.
using Fetcher = std::function<void(const std::string& token, Provider provider, ItemsDone done)>;

// The client of the selected platform, at its public address.
void fetch_notifications(const std::string& token, Provider provider, ItemsDone done);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string get_now_iso();

std::string tooltip_text(std::uint32_t count);
// Beside the tray icon, for hosts without tooltips: the number alone while there is any.
std::string label_text(std::uint32_t count);

using CheckDone = std::function<void(Result<std::uint32_t>)>;

// One check with `token`: on success stores count, list and time in AppState, posts the
// tooltip and label of tray "main" to the main thread and yields the count, but stores nothing
// when a check that started after it has already stored its results (it still yields its own
// count); on failure changes nothing and yields the error text. Returns at once; `done` runs
// once, on the thread the answer arrives on (the network thread), or before the call returns
// when nothing could be sent.
void fetch_and_store(shell::App& app, const std::string& token, const Fetcher& fetch,
                     CheckDone done);

// The one road of every check (the loop, the tray's Check Now and `check_now`): copies the
// token and, when there is one, runs fetch_and_store; without one nothing is asked and `done`
// gets "No access token configured". Nothing thrown on the way escapes: it becomes the error
// text.
void start_check(shell::App& app, const Fetcher& fetch, CheckDone done);

inline constexpr const char* kNoToken = "No access token configured";

}  // namespace korvane
