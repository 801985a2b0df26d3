// Finding the WebKit web process of the test's own page from outside WebKit, through /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::page_test {

// This process's descendant of that name as /proc shows it (cut to 15 characters), at any
// depth (the sandbox puts bubblewrap in between); 0 when there is none.
inline pid_t webkit_process_of_this_one(const std::string& comm) {
  std::map<pid_t, pid_t> parent_of;
  std::vector<pid_t> web;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // Ended between the listing and the read (ESRCH): it is no one's process any more.
      continue;
    }
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    parent_of[pid] = parent;
    if (stat.substr(open + 1, close - open - 1) == comm && state != "Z") web.push_back(pid);
  }
  for (pid_t pid : web) {
    for (pid_t up = parent_of[pid]; up > 1; up = parent_of[up]) {
      if (up == getpid()) return pid;
    }
  }
  return 0;
}

inline pid_t web_process_of_this_one() { return webkit_process_of_this_one("WebKitWebProces"); }
inline pid_t network_process_of_this_one() { return webkit_process_of_this_one("WebKitNetworkPr"); }

}  // namespace korvane::page_test
