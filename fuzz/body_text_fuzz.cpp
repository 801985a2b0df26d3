// The text of an error body: whatever the bytes and the declared charset, the result is valid
// UTF-8, and the one-line form holds no control character. Input: a Content-Type value, a line
// break, then the body.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "providers/body_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\n');
  std::string_view content_type = input.substr(0, split);
  std::string_view body = split == std::string_view::npos ? "" : input.substr(split + 1);

  (void)korvane::charset_of(content_type);
  std::string text = korvane::decode_body_text(body, content_type);
  (void)nlohmann::json(text).dump();  // throws, and so aborts, on invalid UTF-8

  std::string line = korvane::one_line(body);
  (void)nlohmann::json(line).dump();
  for (unsigned char c : line) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  return 0;
}
