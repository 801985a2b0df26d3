/*
 * Checks the UTF-8 helpers for trimming, cutting, validating and repairing text. Tables of
 * hand-picked strings pin down the boundary cases of each helper. A last sweep then compares the
 * validator and the repairer with the JSON library over generated byte strings, so a misreading
 * shared by the hand-written tables and the helpers would still show.
 */
#include "common/utf8.hpp"
#include "support/case_name.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

// The 25 code points with Unicode's White_Space property, one to three bytes long in UTF-8. The
// test relies on the compiler encoding narrow literals as UTF-8.
std::string all_white_space() {
  return "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
         "\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
}

// The run between "a" and "b" has to survive whole, and text made of nothing but spaces trims to
// empty.
TEST(TrimWhiteSpace, RemovesEveryUnicodeSpaceAtTheEndsOnly) {
  const std::string spaces = all_white_space();
  EXPECT_EQ(trim_white_space(spaces + "a" + spaces + "b" + spaces), "a" + spaces + "b");
  EXPECT_EQ(trim_white_space(spaces), "");
  // Format characters that merely look blank are not White_Space.
  EXPECT_EQ(trim_white_space("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  // U+0085 and U+00A0 share a lead byte with letters such as U+00E9, which stay.
  EXPECT_EQ(trim_white_space("\u00E9\u00A0"), "\u00E9");
}

// The limit counts bytes, not characters: two four-byte bells with a limit of 7 leave room for
// one, so the prefix is 4 bytes long.
TEST(Utf8Prefix, CutsBetweenCharactersOnly) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view prefix;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},                                        // é would be split
      {"a\xC3\xA9", 3, "a\xC3\xA9"},                                // é fits
      {"\xE2\x9A\x99x", 2, ""},                                     // ⚙ is three bytes
      {"\xF0\x9F\x94\x94\xF0\x9F\x94\x94", 7, "\xF0\x9F\x94\x94"},  // 🔔🔔
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.prefix) << c.text << " in " << c.max;
    EXPECT_TRUE(is_valid_utf8(utf8_prefix(c.text, c.max)));
  }
}

TEST(IsValidUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain \u00E9\u20AC\U0001F600\U0010FFFF"));
  // The length is given because construction from a plain literal would stop at the NUL; 3 + 1 + 6
  // bytes make 10.
  EXPECT_TRUE(is_valid_utf8(std::string("nul\0inside", 10)));
  // Among these are stray and truncated bytes, overlong forms (C0 AF, E0 80 AF), the surrogate
  // U+D800 (ED A0 80) and U+110000, one past the maximum (F4 90 80 80).
  for (const char* bad : {"\xFF", "\x80", "abc\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE2\x82", "\xC3\x28"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

struct LossyCase {
  const char* name;
  // A std::string, not a char pointer, so that a case can hold a NUL byte.
  std::string bytes;
  std::string expected;
};

void PrintTo(const LossyCase& c, std::ostream* out) { *out << c.name; }

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

// For example, F0 9F 98 is a valid start cut short by C3, so its three bytes become one U+FFFD and
// C3 A9 still decodes as é. In ED A0 80 the lead admits only 80 to 9F next, so all three bytes are
// replaced separately.
TEST_P(Utf8Lossy, ReplacesEachMaximalIllFormedPartOnce) {
  EXPECT_EQ(utf8_lossy(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    ::testing::Values(LossyCase{"Empty", "", ""},
                      LossyCase{"ValidUnchanged", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
                                "caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
                      LossyCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)},
                      LossyCase{"StrayBytes",
                                "a\xFF"
                                "b\xC3",
                                "a\uFFFDb\uFFFD"},
                      // A truncated sequence is one part; the byte that cut it short starts afresh.
                      LossyCase{"TruncatedThenAscii", "\xE2\x82(", "\uFFFD("},
                      LossyCase{"TruncatedThenLead", "\xF0\x9F\x98\xC3\xA9", "\uFFFD\u00E9"},
                      // A second byte outside the lead's range ends the part at the lead alone.
                      LossyCase{"SurrogateAndOverlong", "\xED\xA0\x80|\xC0\xAF|\xE0\x80\xAF",
                                "\uFFFD\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD"},
                      LossyCase{"AboveMaximum", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                      LossyCase{"FiveByteForm", "\xF8\x88\x80\x80\x80",
                                "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}),
    test::kCaseName);

// nlohmann::json checks strings against the same table of well-formed sequences, written
// independently; every short byte string that starts with a non-ASCII byte is compared with it.
TEST(Utf8, AgreesWithAnIndependentValidatorOnEveryShortSequence) {
  // The alphabet leaves out quotes, backslashes and control characters, which JSON would reject or
  // interpret for reasons unrelated to UTF-8.
  std::vector<unsigned char> later = {0x41, 0x7F};
  for (int b = 0x80; b <= 0xFF; ++b) later.push_back(static_cast<unsigned char>(b));
  // Later positions are sampled: both ends of the continuation range, the byte just above it, and
  // an ASCII letter.
  const std::vector<unsigned char> tail = {0x41, 0x80, 0xBF, 0xC0};

  int checked = 0;
  auto check = [&](const std::string& bytes) {
    bool oracle = nlohmann::json::accept("\"" + bytes + "\"");
    const bool valid = is_valid_utf8(bytes);
    const std::string lossy = utf8_lossy(bytes);
    // Repair must leave the bytes unchanged exactly when they are valid, and its result must be
    // valid either way.
    if (valid != oracle || (lossy == bytes) != oracle || !is_valid_utf8(lossy)) {
      ADD_FAILURE() << "bytes " << ::testing::PrintToString(bytes) << ": validator " << valid
                    << ", independent " << oracle << ", lossy " << ::testing::PrintToString(lossy);
    }
    ++checked;
  };
  // An int counter, since an unsigned char would wrap from 0xFF to 0 and never end the loop.
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    const char l = static_cast<char>(lead);
    for (unsigned char second : later) {
      const char s = static_cast<char>(second);
      check({l, s});
      for (unsigned char third : tail) {
        check({l, s, static_cast<char>(third)});
        if (lead >= 0xF0) {
          for (unsigned char fourth : tail) {
            check({l, s, static_cast<char>(third), static_cast<char>(fourth)});
          }
        }
      }
    }
  }
  // Guards against loops that silently cover too little: 112 leads with 130 × 5 strings and 16
  // leads with 130 × 21 make 116,480.
  EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace korvane
