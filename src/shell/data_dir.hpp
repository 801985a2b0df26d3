#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace korvane::shell {

// Where the environment and the user database are read; injectable for tests.
struct Environment {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<std::optional<std::string>()> home_from_passwd;

  static Environment system();
};

// XDG_DATA_HOME when it is absolute, else ~/.local/share; then the application identifier.
Result<std::filesystem::path> data_dir(std::string_view identifier,
                                       const Environment& env = Environment::system());

}  // namespace korvane::shell
