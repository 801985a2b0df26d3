/*
 * Turns response bytes and header text into valid UTF-8. decode_body_text asks charset_of for the
 * declared encoding, converts with iconv where that applies, and passes the result through
 * utf8_lossy, which is also the fallback when no converter opens. one_line does the same repair
 * for error messages and then flattens control characters.
 */
#include "providers/body_text.hpp"

#include <iconv.h>

#include <cerrno>
#include <memory>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace korvane {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

// Nothing is returned only when iconv knows no such charset; malformed input still yields text,
// with replacement characters in it.
std::optional<std::string> convert_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvCloser> guard(cd);

  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(body.data());  // iconv's signature predates const
  std::size_t in_left = body.size();
  auto flush = [&](char* end) { out.append(buffer, static_cast<std::size_t>(end - buffer)); };
  bool finishing = false;
  while (true) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t rc;
    if (in_left > 0) {
      rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    } else {
      // A null input asks for the closing shift sequence of a stateful encoding.
      rc = iconv(cd, nullptr, nullptr, &dst, &dst_left);
      finishing = true;
    }
    // Saved before flush, whose append may allocate and overwrite errno.
    int error = errno;
    flush(dst);
    if (rc != static_cast<std::size_t>(-1)) {
      if (finishing) break;
      continue;
    }
    // The buffer is full, not the input bad: its content is already flushed, so the loop goes on
    // with an empty one. Clearing `finishing` makes the closing call run again if that was the one
    // cut short.
    if (error == E2BIG) {
      finishing = false;
      continue;
    }
    out.append(kReplacementCharacter);
    if (error != EILSEQ) break;  // EINVAL: the body ends inside a sequence
    // Skips one offending byte and resets the shift state, so decoding resumes right after it: the
    // bytes 'a', 0xFF, 'b' declared as US-ASCII become "a", U+FFFD, "b".
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  // Parameters follow the media type, separated by ';'; a quoted value may itself hold ';'.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;
    std::size_t eq = content_type.find_first_of("=;", pos);
    if (eq == std::string_view::npos) return std::nullopt;
    // A parameter without '=' is skipped, so "text/html; x; charset=latin1" still gives "latin1".
    if (content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string_view name = trim(content_type.substr(pos, eq - pos));
    std::size_t i = eq + 1;
    while (i < content_type.size() && is_space(content_type[i])) ++i;
    std::string value;
    if (i < content_type.size() && content_type[i] == '"') {
      for (++i; i < content_type.size() && content_type[i] != '"'; ++i) {
        // A backslash inside quotes makes the next character literal, so an escaped quote does not
        // end the value.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value += content_type[i];
      }
      pos = content_type.find(';', i);
    } else {
      std::size_t end = content_type.find(';', i);
      value = std::string(trim(content_type.substr(
          i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      pos = end;
    }
    if (ascii_iequals(name, "charset")) {
      // The first charset parameter decides; an empty one counts as none, and later ones are not
      // consulted.
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::optional<std::string> charset = charset_of(content_type);
  // A '/' would let the response pick iconv options such as //TRANSLIT.
  if (charset && !ascii_iequals(*charset, "utf-8") && !ascii_iequals(*charset, "utf8") &&
      charset->find('/') == std::string::npos) {
    if (auto converted = convert_to_utf8(body, *charset)) return utf8_lossy(*converted);
  }
  return utf8_lossy(body);
}

std::string one_line(std::string_view text) {
  std::string out = utf8_lossy(text);
  // Replacing byte by byte can't split a character, since every byte of a multi-byte UTF-8
  // sequence is 0x80 or above.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return std::string(trim(out));
}

}  // namespace korvane
