#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace korvane::shell {

// Starts `program`, looked up on PATH, with `args` as its arguments exactly as given (no shell)
// and the standard streams of this process. Does not wait for it; the default main context
// collects its exit status once it ends. The error is the system's description of why it could
// not start.
Result<void> start_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace korvane::shell
