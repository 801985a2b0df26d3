#pragma once

#include <string>

#include "common/result.hpp"

namespace korvane::shell {

struct Accelerator {
  unsigned key = 0;        // GDK key value
  unsigned modifiers = 0;  // GdkModifierType mask
};

// "CommandOrControl+," and the like: modifiers joined to the key by "+", modifier names
// compared without regard to case.
Result<Accelerator> parse_accelerator(const std::string& text);

}  // namespace korvane::shell
