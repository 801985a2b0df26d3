#include "shell/sandbox.hpp"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fd.hpp"
#include "shell/gobject.hpp"

namespace korvane::shell {

namespace {

std::optional<std::string> missing(const std::string& tool) {
  if (access(tool.c_str(), X_OK) == 0) return std::nullopt;
  return tool + ": " + std::strerror(errno);
}

// bubblewrap's own message is its last line of output ("bwrap: No permissions to create new
// namespace, …").
std::string last_line(const char* text) {
  std::string all = text ? text : "";
  while (!all.empty() && (all.back() == '\n' || all.back() == '\r')) all.pop_back();
  const auto newline = all.find_last_of('\n');
  return newline == std::string::npos ? all : all.substr(newline + 1);
}

// WebKit hands the web process the session bus through xdg-dbus-proxy, inside bubblewrap, with
// the bus socket bound in. Other kinds of address get no proxy and no bus, which it survives.
std::optional<std::string> missing_bus_socket(const char* address) {
  if (!address || !g_str_has_prefix(address, "unix:")) return std::nullopt;
  const char* path = std::strstr(address, "path=");
  if (!path) return std::nullopt;
  path += std::strlen("path=");
  const std::string socket(path, std::strcspn(path, ","));
  if (access(socket.c_str(), F_OK) == 0) return std::nullopt;
  return "the session bus socket " + socket + ": " + std::strerror(errno);
}

// WebKit binds the compositor's socket in by its name in the runtime folder, the one place a
// Wayland client finds it by default: a display given as a path elsewhere is never bound.
std::optional<std::string> missing_wayland_socket(const std::string& display,
                                                  const std::string& runtime_dir) {
  if (display.find('/') != std::string::npos) {
    return "the Wayland display " + display + " is not a socket's name in " + runtime_dir;
  }
  const std::string socket = runtime_dir + "/" + display;
  if (access(socket.c_str(), F_OK) == 0) return std::nullopt;
  return "the Wayland socket " + socket + ": " + std::strerror(errno);
}

// Waits for the child to end, no longer than `limit`; its wait status, or nothing when it has not
// ended by then (it is then still running, and not reaped).
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  const Fd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;
    const auto remaining = left();
    if (remaining.count() <= 0) return std::nullopt;
    if (exited) {
      // Readable once the child has ended.
      pollfd wait{.fd = exited.get(), .events = POLLIN, .revents = 0};
      poll(&wait, 1, static_cast<int>(remaining.count()));
    } else {
      // A kernel older than pidfds (5.3).
      std::this_thread::sleep_for(std::min(remaining, std::chrono::milliseconds(5)));
    }
  }
}

std::string read_all(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string no_answer(const SandboxTools& tools) {
  return tools.bwrap + ": no answer within " +
         std::to_string(std::chrono::ceil<std::chrono::seconds>(tools.answer_limit).count()) + " s";
}

}  // namespace

std::optional<std::string> tools_unavailable(const SandboxTools& tools, char** environment) {
  if (auto why = missing(tools.bwrap)) return why;
  if (auto why = missing(tools.dbus_proxy)) return why;
  // The web process's own sandbox: private PID, UTS and network namespaces (and a user namespace
  // when not run as root), a fresh /proc and /dev. A kernel without unprivileged user namespaces
  // or a container that masks /proc fails here exactly as it would for WebKit.
  const char* argv[] = {tools.bwrap.c_str(),
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "--unshare-pid",
                        "--unshare-uts",
                        "--unshare-net",
                        "--die-with-parent",
                        "--",
                        "true",
                        nullptr};
  // What bubblewrap says goes to a file in memory, and only the trial run holds it open: the
  // ends of a pipe would be inherited by any process the program starts meanwhile (WebKit's own
  // among them), and an end-of-file that such a process holds back never comes. The run is judged
  // by its exit status.
  const Fd said(memfd_create("bwrap-stderr", MFD_CLOEXEC));
  if (!said) return tools.bwrap + ": " + std::strerror(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, said.get(), STDERR_FILENO);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, tools.bwrap.c_str(), &actions, nullptr,
                                  const_cast<char**>(argv), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return tools.bwrap + ": " + std::strerror(spawned);

  const std::optional<int> status = wait_for_exit(pid, tools.answer_limit);
  if (!status) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return no_answer(tools);
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return std::nullopt;
  if (std::string own = last_line(read_all(said.get()).c_str()); !own.empty()) return own;
  if (WIFSIGNALED(*status)) {
    return tools.bwrap + ": killed by signal " + std::to_string(WTERMSIG(*status));
  }
  return tools.bwrap + ": exited with code " + std::to_string(WEXITSTATUS(*status));
}

std::optional<std::string> session_unavailable(const SandboxSession& session) {
  if (auto why = missing_bus_socket(session.session_bus)) return why;
  if (session.wayland_display)
    return missing_wayland_socket(*session.wayland_display, session.runtime_dir);
  return std::nullopt;
}

std::optional<std::string> privileges_unsafe(uid_t effective_user) {
  if (effective_user != 0) return std::nullopt;
  return "run as root, bubblewrap would leave the web process root's capabilities";
}

bool sandbox_disabled_by_user() {
  const char* disabled = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  return disabled && std::strcmp(disabled, "0") != 0;
}

SandboxProbe::SandboxProbe(SandboxTools tools) : tools_(std::move(tools)) {
  if (sandbox_disabled_by_user()) return;
  // The thread owns the promise, so a decision that stops waiting for it leaves nothing blocked.
  std::promise<std::optional<std::string>> answer;
  answer_ = answer.get_future();
  // A copy of the environment taken now: GTK changes the process's own while it starts.
  std::thread([tools = tools_, environment = GStrvPtr(g_get_environ()),
               answer = std::move(answer)]() mutable {
    answer.set_value(tools_unavailable(tools, environment.get()));
  }).detach();
}

bool SandboxProbe::settle(const SandboxSession& session) {
  if (sandbox_disabled_by_user()) return false;
  std::optional<std::string> why = session_unavailable(session);
  if (!why && answer_.valid()) {
    // The trial run ends itself at the same limit; this one only guards start-up.
    if (answer_.wait_for(tools_.answer_limit) == std::future_status::ready) {
      why = answer_.get();
    } else {
      why = no_answer(tools_);
    }
  }
  if (!why) why = privileges_unsafe(session.effective_user);
  if (why) std::fprintf(stderr, "Korvane: the page runs without a sandbox: %s\n", why->c_str());
  return !why;
}

}  // namespace korvane::shell
