#pragma once

#include <string>
#include <string_view>

namespace korvane {

// U+FFFD REPLACEMENT CHARACTER, UTF-8 encoded.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, each maximal ill-formed part replaced by one U+FFFD, as browsers decode.
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space from both ends of valid UTF-8 text; the inside is untouched.
std::string_view trim_white_space(std::string_view utf8);

// The longest start of valid UTF-8 text that fits in `max_bytes` without splitting a character.
std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes);

}  // namespace korvane
