#pragma once

#include <string>

namespace korvane {

// "401 Unauthorized"; "599 <unknown status code>" for a code without a registered reason phrase.
std::string status_text(long code);

}  // namespace korvane
