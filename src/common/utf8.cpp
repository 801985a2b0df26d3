#include "common/utf8.hpp"

#include <array>

namespace korvane {

namespace {

// Length of the well-formed sequence at the start of non-empty `s`, or 0 when it starts with an
// ill-formed one; `bad` is then the length of the maximal ill-formed prefix (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  bad = 1;
  if (b0 < 0x80) return 1;
  // The allowed range of the second byte rules out overlong forms, surrogates and code points
  // above U+10FFFF; later bytes only have to be continuation bytes.
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    unsigned char b = byte(i);
    if (b < low || b > high) {
      bad = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// Every Unicode White_Space character, UTF-8 encoded. Each starts with a lead byte, so in valid
// UTF-8 a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t white_space_prefix(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t bad;
    std::size_t n = valid_sequence(text, bad);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad;
    std::size_t n = valid_sequence(bytes, bad);
    if (n > 0) {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    } else {
      out.append(kReplacementCharacter);
      bytes.remove_prefix(bad);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view utf8) {
  while (std::size_t n = white_space_prefix(utf8)) utf8.remove_prefix(n);
  while (std::size_t n = white_space_suffix(utf8)) utf8.remove_suffix(n);
  return utf8;
}

std::string_view utf8_prefix(std::string_view utf8, std::size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8;
  std::size_t end = max_bytes;
  // Back over the continuation bytes of the character the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return utf8.substr(0, end);
}

}  // namespace korvane
