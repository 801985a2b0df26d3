/*
 * Checks the helpers that turn raw HTTP material into readable text: finding the charset in a
 * content type, converting a body to UTF-8, flattening a message to one line, and naming a status
 * code. The first two run over tables in which each row becomes a test of its own, while the
 * others are plain tests. No state is shared between tests, so a row can be added without touching
 * the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "providers/body_text.hpp"
#include "providers/status_text.hpp"
#include "support/case_name.hpp"

namespace korvane {
namespace {

struct CharsetCase {
  const char* content_type;
  std::optional<std::string> charset;
};

class CharsetOf : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetOf, FindsTheParameter) {
  EXPECT_EQ(charset_of(GetParam().content_type), GetParam().charset);
}

// The parameter name matches in any letter case and with blanks around the equals sign, but the
// value keeps its spelling. In the koi8-r row the first semicolon sits inside a quoted name, so
// the "charset=x" there is not a parameter. An empty quoted value counts as no charset at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetOf,
    ::testing::Values(CharsetCase{"", std::nullopt}, CharsetCase{"text/plain", std::nullopt},
                      CharsetCase{"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
                      CharsetCase{"text/plain;charset=utf-8", "utf-8"},
                      CharsetCase{"text/html; CHARSET = latin1 ; q=1", "latin1"},
                      CharsetCase{"text/plain; format=flowed; Charset=\"windows-1252\"",
                                  "windows-1252"},
                      CharsetCase{"text/plain; name=\"a;charset=x\"; charset=koi8-r", "koi8-r"},
                      CharsetCase{"text/plain; charset=\"\"", std::nullopt},
                      CharsetCase{"text/plain; charsets=utf-16", std::nullopt},
                      CharsetCase{"text/plain; charset", std::nullopt}));

struct DecodeCase {
  const char* name;
  // A std::string rather than a C string, because the UTF-16 rows contain zero bytes; they pass an
  // explicit length, such as 6 for the mark plus two code units.
  std::string body;
  const char* content_type;
  std::string expected;
};

// GoogleTest finds this by the argument's type and prints the row's name on failure, instead of a
// dump of the struct's bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeBodyText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyText, GivesUtf8) {
  EXPECT_EQ(decode_body_text(GetParam().body, GetParam().content_type), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBodyText,
    ::testing::Values(DecodeCase{"NoCharsetIsUtf8", "caf\xC3\xA9", "text/plain", "café"},
                      DecodeCase{"Latin1", "caf\xE9 \xA3", "text/plain; charset=ISO-8859-1",
                                 "café £"},
                      DecodeCase{"Windows1252", "\x80 \x93q\x94",
                                 "text/plain; charset=\"windows-1252\"", "€ “q”"},
                      DecodeCase{"Utf16WithBom", std::string("\xFF\xFEh\0i\0", 6),
                                 "text/plain; charset=utf-16", "hi"},
                      DecodeCase{"InvalidUtf8Replaced",
                                 "a\xFF"
                                 "b\xC3",
                                 "text/plain; charset=utf-8", "a\uFFFDb\uFFFD"},
                      // Each maximal ill-formed part becomes one U+FFFD, as browsers decode it.
                      DecodeCase{"SurrogateAndOverlong", "\xED\xA0\x80|\xC0\xAF|\xF0\x9F\x98", "",
                                 "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD"},
                      DecodeCase{"InvalidInDeclaredCharsetReplaced", "ok\x82\x20x",
                                 "text/plain; charset=shift_jis", "ok\uFFFD x"},
                      DecodeCase{"TruncatedInDeclaredCharsetReplaced", std::string("h\0i\0!", 5),
                                 "text/plain; charset=utf-16le", "hi\uFFFD"},
                      DecodeCase{"StatefulCharset", "\x1b$B$\"\x1b(Bx",
                                 "text/plain; charset=iso-2022-jp", "\u3042x"},
                      DecodeCase{"UnknownCharsetFallsBackToUtf8", "caf\xC3\xA9",
                                 "text/plain; charset=x-nothing", "café"},
                      DecodeCase{"IconvOptionsNotTakenFromTheResponse", "caf\xC3\xA9\xFF",
                                 "text/plain; charset=utf-8//IGNORE", "café\uFFFD"},
                      DecodeCase{"EmptyBody", "", "text/plain; charset=ISO-8859-1", ""}),
    test::kCaseName);

TEST(OneLine, ControlCharactersBecomeSpaces) {
  // Carriage return and line feed each become a space, hence the two blanks after "Failed". The
  // tab and the 0x7F byte become one each, the invalid 0xFF becomes U+FFFD, and the outer blanks
  // are trimmed.
  EXPECT_EQ(one_line("  Failed\r\nto\tconnect\x7f\xFF  "), "Failed  to connect \uFFFD");
}

TEST(StatusText, CodeAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(422), "422 Unprocessable Content");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(511), "511 Network Authentication Required");
  // A code with no known phrase still shows its number, so 418 and 599 stay distinguishable in a
  // message.
  EXPECT_EQ(status_text(306), "306 <unknown status code>");
  EXPECT_EQ(status_text(418), "418 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

}  // namespace
}  // namespace korvane
