#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The charset parameter of a Content-Type value ("text/html; Charset=\"latin1\"" gives
// "latin1"); the name is matched without regard to case and a quoted value is unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

// The body of a response as text: decoded with the declared charset, UTF-8 when the response
// declares none or one this system does not know, invalid sequences replaced by U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// `text` made fit for a one-line error message: valid UTF-8, line breaks and other control
// characters turned into spaces, surrounding spaces removed.
std::string one_line(std::string_view text);

}  // namespace korvane
