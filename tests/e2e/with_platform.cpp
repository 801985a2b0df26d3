// Runs a command in a private network where api.github.com and gitlab.com lead to a local fake
// platform server on 127.0.0.1:443 answering /notifications with three GitHub threads, and with
// a saved token in a temporary XDG_DATA_HOME, so that a Korvane started by the command checks
// every minute as it would against GitHub. The CA bundle keeps the system's certificates beside
// the test authority, so a client reading it pays what it pays for real. The X display and a
// session bus stay reachable. When the command ends, it prints when the server saw each request
// and how many there were, and exits with the command's status.
//
//   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" dbus-run-session --
//     build/x/tests/e2e/with_platform [--requests FILE] -- bench/footprint/measure.sh --cpu 300
//       --case "Korvane hidden, token" build/x/src/korvane
//
// Needs unprivileged user namespaces, openssl, python3 and dbus-daemon.
#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/desktop.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using e2e::Clock;

volatile sig_atomic_t command_pid = 0;

// The wrapper is what a caller stops; the command gets the signal, and the wrapper still tidies
// up and reports once it has ended.
void forward(int signal) {
  if (command_pid > 0) kill(command_pid, signal);
}

void log(const std::string& text) { std::fprintf(stderr, "with_platform: %s\n", text.c_str()); }

int usage(std::FILE* out) {
  std::fprintf(out,
               "Runs COMMAND in a private network where api.github.com and gitlab.com lead to a\n"
               "local fake platform answering /notifications with three GitHub threads, with a\n"
               "saved token in a temporary XDG_DATA_HOME. Prints the requests the server saw.\n"
               "--idle-timeout SECONDS: how long the server keeps an idle connection (60)\n"
               "usage: with_platform [--requests FILE] [--idle-timeout SECONDS] -- COMMAND "
               "[ARG...]\n");
  return 2;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

struct Seen {
  double seconds;
  std::string line;  // method and target
};

int run(int argc, char** argv) {
  std::optional<fs::path> requests_copy;
  std::chrono::seconds idle_timeout{60};
  int first = 1;
  while (first < argc) {
    const std::string arg = argv[first];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return 0;
    }
    if (arg == "--requests" && first + 1 < argc) {
      requests_copy = fs::absolute(argv[first + 1]);
      first += 2;
    } else if (arg == "--idle-timeout" && first + 1 < argc) {
      char* end = nullptr;
      const long seconds = std::strtol(argv[first + 1], &end, 10);
      if (*argv[first + 1] == '\0' || *end != '\0' || seconds <= 0) {
        log(std::string("not a number of seconds: ") + argv[first + 1]);
        return 2;
      }
      idle_timeout = std::chrono::seconds(seconds);
      first += 2;
    } else if (arg == "--") {
      ++first;
      break;
    } else {
      break;
    }
  }
  if (first >= argc) return usage(stderr);
  if (!std::getenv("DISPLAY")) {
    log("DISPLAY is not set; run it under xvfb-run (see --help)");
    return 2;
  }

  // A process with threads cannot enter a user namespace: this comes first.
  if (auto missing = e2e::enter_private_network(e2e::Authorities::system_and_test)) {
    log("no private network: " + *missing);
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string fixture =
      read_file(fs::path(KORVANE_SOURCE_DIR) / "tests/fixtures/github/notifications.json");
  if (nlohmann::json::parse(fixture).size() != 3) throw std::runtime_error("fixture changed");

  test::FakePlatform server({.dns_names = {"api.github.com", "gitlab.com"},
                             .host = "127.0.0.1",
                             .port = 443,
                             .idle_timeout = idle_timeout});
  server.start();
  server.respond("/notifications", test::Response::json(fixture));
  const auto server_started = Clock::now();

  const test::TempDir work;
  for (const char* dir : {"home", "config", "cache", "run", "data/dev.korvane.korvane"}) {
    fs::create_directories(work / dir);
  }
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  write_file(work / "data/dev.korvane.korvane/token.txt",
             "ghp_with_platform_fake_token_0123456789");

  // A bus on an abstract socket belongs to the network namespace we left; then we run one of
  // our own with a path socket.
  std::string bus_address =
      std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  std::unique_ptr<e2e::SessionBus> own_bus;
  if (!bus_address.starts_with("unix:path=")) {
    log("session bus '" + (bus_address.empty() ? std::string("unset") : bus_address) +
        "' is not a path socket; starting a private one");
    own_bus = std::make_unique<e2e::SessionBus>();
    bus_address = own_bus->address();
  }

  // The X server is reached through its path socket in /tmp/.X11-unix, with the cookie file we
  // already had, though HOME moves.
  std::optional<std::string> xauthority;
  if (!std::getenv("XAUTHORITY") && std::getenv("HOME")) {
    const fs::path cookie = fs::path(std::getenv("HOME")) / ".Xauthority";
    if (fs::exists(cookie)) xauthority = cookie.string();
  }

  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_address},
      {"HOME", (work / "home").string()},
      {"XDG_DATA_HOME", (work / "data").string()},
      {"XDG_CONFIG_HOME", (work / "config").string()},
      {"XDG_CACHE_HOME", (work / "cache").string()},
      {"XDG_RUNTIME_DIR", (work / "run").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  if (xauthority) env.push_back("XAUTHORITY=" + *xauthority);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct sigaction action {};
  action.sa_handler = forward;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);

  pid_t pid = -1;
  if (const int rc = posix_spawnp(&pid, argv[first], nullptr, nullptr, argv + first, envp.data());
      rc != 0) {
    log(std::string("cannot start ") + argv[first] + ": " + std::strerror(rc));
    return 127;
  }
  command_pid = pid;

  // Long-polls the server for each new request and stamps it with the time it was seen,
  // checking between polls whether the command ended.
  std::vector<Seen> seen;
  std::size_t notifications = 0;
  int status = 0;
  auto record = [&](std::chrono::milliseconds wait) {
    std::vector<test::RecordedRequest> recorded;
    try {
      recorded = server.requests(seen.size() + 1, wait);
    } catch (const std::exception& e) {
      log(std::string("cannot read the server's requests: ") + e.what());
      return;
    }
    const double at = std::chrono::duration<double>(Clock::now() - server_started).count();
    for (std::size_t i = seen.size(); i < recorded.size(); ++i) {
      seen.push_back({at, recorded[i].method + " " + recorded[i].target});
      const std::string& target = recorded[i].target;
      if (target == "/notifications" || target.starts_with("/notifications?")) ++notifications;
    }
  };
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      log(std::string("waitpid: ") + std::strerror(errno));
      break;
    }
    record(std::chrono::milliseconds(500));
  }
  command_pid = 0;
  // Notes a request that came just before the end.
  record(std::chrono::milliseconds(500));

  const double total = std::chrono::duration<double>(Clock::now() - server_started).count();
  std::string report;
  for (const Seen& s : seen) {
    char line[64];
    std::snprintf(line, sizeof line, "%7.1f s  ", s.seconds);
    report += line + s.line + "\n";
  }
  log("requests the fake platform received (seconds after it was ready):");
  for (const Seen& s : seen) {
    std::fprintf(stderr, "  %7.1f s  %s\n", s.seconds, s.line.c_str());
  }
  log(std::to_string(notifications) + " request(s) to /notifications in " +
      std::to_string(static_cast<long>(total)) + " s");
  if (requests_copy) write_file(*requests_copy, report);

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    log(e.what());
    return 1;
  }
}
