#pragma once

#include <string>

namespace korvane::test {

// Names a parameterised test after its row's `name`, instead of a running number.
inline constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace korvane::test
