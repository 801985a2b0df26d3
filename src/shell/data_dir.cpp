/*
 * Works out the data directory from the environment, then the user database, reading both through
 * Environment's two functions. It only builds the path and creates nothing on disk.
 */
#include "shell/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane::shell {

Environment Environment::system() {
  return {
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
      },
      []() -> std::optional<std::string> {
        // sysconf gives -1 when there is no fixed limit, hence the fallback size.
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry gives 0 with `found` null. `pw_dir` points into `buffer`, so it
        // is copied out before returning.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
            !found->pw_dir || !*found->pw_dir) {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      },
  };
}

Result<std::filesystem::path> data_dir(std::string_view identifier, const Environment& env) {
  // An empty or relative value is ignored, not an error.
  if (auto xdg = env.getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / identifier;
  }
  std::optional<std::string> home = env.getenv("HOME");
  // An empty HOME counts as unset, but a relative one such as "home/me" skips the user database
  // and fails below.
  if (!home || home->empty()) home = env.home_from_passwd();
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute()) {
    return Error{"Could not determine the home directory"};
  }
  return std::filesystem::path(*home) / ".local" / "share" / identifier;
}

}  // namespace korvane::shell
