#include "common/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(AsciiLower, LowersAsciiLettersOnly) {
  struct Case {
    std::string text;
    std::string lowered;
  };
  for (const Case& c : {
           Case{"Content-TYPE", "content-type"},
           Case{"HTTPS://GitHub.COM", "https://github.com"},
           // The neighbours of both letter ranges stay.
           Case{"@AZ[`az{", "@az[`az{"},
           // UTF-8 bytes are not letters, whatever the locale says about them.
           Case{"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},
           Case{"", ""},
       }) {
    EXPECT_EQ(ascii_lower(c.text), c.lowered) << c.text;
  }
}

TEST(AsciiIequals, IgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  for (const Case& c : {
           Case{"UTF-8", "utf-8", true},
           Case{"Charset", "cHARSET", true},
           Case{"", "", true},
           Case{"utf-8", "utf8", false},
           Case{"a", "a ", false},
           // Differ only in the bit that separates the cases of letters.
           Case{"[", "{", false},
           Case{"@", "`", false},
           Case{"\xC3\x89", "\xC3\xA9", false},
       }) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
  static_assert(ascii_iequals("Accept", "ACCEPT"));
}

}  // namespace
}  // namespace korvane
