#pragma once

#include "shell/bridge.hpp"

namespace korvane {

// The nine commands of the page.
shell::CommandTable make_commands();

}  // namespace korvane
