#pragma once

#include <array>
#include <cstdint>

namespace korvane {

// The 32×32 RGBA application icon, rows top to bottom.
const std::array<std::uint8_t, 4096>& default_icon_rgba();

}  // namespace korvane
