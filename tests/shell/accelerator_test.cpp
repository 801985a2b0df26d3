/*
 * Checks that accelerator texts become a GDK key and modifier mask, and that unusable texts give
 * an error.
 */
#include "shell/accelerator.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

namespace korvane::shell {
namespace {

// In "Alt++" the first plus separates and the second is the key. "Q" and "q" both give the
// lower-case key value, without adding Shift.
TEST(Accelerator, ParsesModifiersWithoutRegardToCase) {
  const struct {
    const char* text;
    unsigned key;
    unsigned modifiers;
  } cases[] = {
      {"CommandOrControl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
      {"CommandOrControl+Q", GDK_KEY_q, GDK_CONTROL_MASK},
      {"commandorcontrol+q", GDK_KEY_q, GDK_CONTROL_MASK},
      {"Ctrl+Shift+F5", GDK_KEY_F5, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt++", GDK_KEY_plus, GDK_MOD1_MASK},
      {"Escape", GDK_KEY_Escape, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto accel = parse_accelerator(c.text);
    ASSERT_TRUE(accel.ok()) << accel.error();
    EXPECT_EQ(accel.value().key, c.key);
    EXPECT_EQ(accel.value().modifiers, c.modifiers);
  }
}

// Covers an empty text, an unknown modifier, a missing key and an unknown key name.
TEST(Accelerator, RejectsWhatItCannotMap) {
  for (const char* text : {"", "Hyper+Q", "Ctrl+", "Ctrl+NoSuchKey"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_accelerator(text).ok());
  }
}

}  // namespace
}  // namespace korvane::shell
