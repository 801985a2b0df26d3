/*
 * Runs data_dir over a table of made-up environments, each row giving the variables, the user
 * database's home and the path wanted. Two lambdas answer the lookups from the row, so the
 * process's own variables need no change. A row without a wanted path must fail with one fixed
 * message.
 */
#include "shell/data_dir.hpp"

#include <gtest/gtest.h>

#include <map>

namespace korvane::shell {
namespace {

struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::optional<std::string> passwd_home;
  std::optional<std::string> expected;  // nullopt: an error
};

TEST(DataDir, ResolvesFromTheEnvironmentInOrder) {
  const Case cases[] = {
      {"absolute XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}},
       "/pw",
       "/data/dev.korvane.korvane"},
      {"relative XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       "/pw",
       "/home/u/.local/share/dev.korvane.korvane"},
      {"empty XDG_DATA_HOME is ignored",
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}},
       "/pw",
       "/home/u/.local/share/dev.korvane.korvane"},
      {"no HOME falls back to the user database",
       {},
       "/pw",
       "/pw/.local/share/dev.korvane.korvane"},
      {"empty HOME falls back to the user database",
       {{"HOME", ""}},
       "/pw",
       "/pw/.local/share/dev.korvane.korvane"},
      {"no home anywhere", {}, std::nullopt, std::nullopt},
      {"relative home", {{"HOME", "home"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env{
        [&](const char* name) -> std::optional<std::string> {
          // A name missing from the row gives nullopt and one set to nothing gives an empty
          // string, so the rows with no HOME and with an empty HOME test different inputs.
          auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional(it->second);
        },
        [&] { return c.passwd_home; },
    };
    auto dir = data_dir("dev.korvane.korvane", env);
    if (c.expected) {
      // Stops before value() is read from a failed result.
      ASSERT_TRUE(dir.ok()) << dir.error();
      EXPECT_EQ(dir.value(), *c.expected);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error(), "Could not determine the home directory");
    }
  }
}

}  // namespace
}  // namespace korvane::shell
