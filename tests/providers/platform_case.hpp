#pragma once

#include <ostream>
#include <string>

#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "support/waiting.hpp"

namespace korvane::test {

// What differs between the two clients, so that one table of cases runs against both.
struct PlatformCase {
  const char* name;  // as in the error texts: "GitHub", "GitLab"
  Result<std::vector<NotificationItem>> (*fetch)(const std::string& token, const Endpoint&);
  const Endpoint& (*production)();
  const char* token_header;
  const char* token_prefix;  // what comes before the token in that header's value
  const char* fixture;       // a realistic success body under tests/fixtures
  std::size_t fixture_items;

  // The production endpoint's path and query, to be asked of a local server instead.
  std::string path() const {
    const std::string& url = production().url;
    return url.substr(url.find('/', std::string("https://").size()));
  }
};

inline const PlatformCase kGithub{"GitHub",
                                  &fetch_github_waiting,
                                  &github_endpoint,
                                  "Authorization",
                                  "Bearer ",
                                  "github/notifications.json",
                                  3};
inline const PlatformCase kGitlab{
    "GitLab", &fetch_gitlab_waiting, &gitlab_endpoint, "PRIVATE-TOKEN", "", "gitlab/todos.json", 3};

inline std::string platform_name(const PlatformCase& platform) { return platform.name; }

// Names the case in test listings instead of a dump of its bytes.
inline void PrintTo(const PlatformCase& platform, std::ostream* out) { *out << platform.name; }

}  // namespace korvane::test
