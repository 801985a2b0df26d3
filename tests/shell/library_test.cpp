/*
 * Opens the C math library by the first name that loads, fills a table of function pointers from
 * it and calls them, then checks the messages for names that do not load and for a missing symbol.
 */
#include "shell/library.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace korvane::shell {
namespace {

struct MathApi {
  double (*cos)(double) = nullptr;
  double (*sqrt)(double) = nullptr;
};

TEST(Library, OpensTheFirstThatLoadsAndFillsTheTable) {
  auto library = Library::open_first({"libkorvane-absent.so.1", "libm.so.6"}, "math library");
  ASSERT_TRUE(library.ok()) << library.error();
  auto api = library.value().resolve(
      std::tuple{Symbol{"cos", &MathApi::cos}, Symbol{"sqrt", &MathApi::sqrt}});
  ASSERT_TRUE(api.ok()) << api.error();
  // Swapped entries would show here, since sqrt(0.0) is 0.
  EXPECT_EQ(api.value().cos(0.0), 1.0);
  EXPECT_EQ(api.value().sqrt(9.0), 3.0);
}

TEST(Library, ErrorsNameWhatIsMissing) {
  auto absent = Library::open_first({"libkorvane-a.so", "libkorvane-b.so"}, "math library");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(),
            "Could not load the math library (tried libkorvane-a.so, libkorvane-b.so)");

  auto library = Library::open_first({"libm.so.6"}, "math library");
  ASSERT_TRUE(library.ok()) << library.error();
  // cos is found, so the failure shows that one missing symbol refuses the whole table.
  auto api = library.value().resolve(
      std::tuple{Symbol{"cos", &MathApi::cos}, Symbol{"korvane_no_such_entry", &MathApi::sqrt}});
  ASSERT_FALSE(api.ok());
  EXPECT_EQ(api.error(), "The math library has no korvane_no_such_entry");
}

}  // namespace
}  // namespace korvane::shell
