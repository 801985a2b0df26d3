#pragma once

#include "lib/check_cycle.hpp"
#include "shell/bridge.hpp"

namespace korvane {

// The nine commands of the page. `fetch` is the client a check uses; tests point it elsewhere.
shell::CommandTable make_commands(Fetcher fetch = fetch_notifications);

}  // namespace korvane
