/*
 * Starts a child with posix_spawn, talks to it through optional pipes and collects its wait status
 * under a time-out. The constructor turns the options into file actions, an environment and an
 * argument list, then keeps only the parent's pipe ends and a pidfd. `status_` is shared state:
 * `wait` fills it when the child is reaped, and `kill` and the destructor consult it before
 * signalling. `run_program` builds on this, sending both output streams to a log in a temporary
 * directory and reading it back afterwards.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error os_error(const std::string& what, int error) {
  return std::runtime_error(what + ": " + std::strerror(error));
}

// Clamped at zero because poll takes a negative time-out as no time-out at all. Fractions are cut,
// so 0.4 ms left counts as 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Resetting to -1 makes a second call harmless, so the destructor can follow an earlier
// `close_stdin`.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Subprocess::Subprocess(Options options) {
  if (options.argv.empty()) throw std::runtime_error("Subprocess: empty argv");
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps one child's pipe ends out of children started later, whose holding them
  // would hide the end of input from this child.
  if (options.pipe_stdin && pipe2(in_pipe, O_CLOEXEC) != 0) throw os_error("pipe2", errno);
  if (options.pipe_stdout && pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    throw os_error("pipe2", error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // File actions run in the order added, so stderr already points at its file here. The duplicate
  // shares one file offset, which keeps the two streams from overwriting each other.
  if (options.merge_stdout && !options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const std::string& setting : options.env) {
    // The name keeps its '=': for "LANG=C" it is "LANG=", which replaces LANG but leaves LANGUAGE
    // alone.
    std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string& e) { return e.starts_with(name); });
    env_strings.push_back(setting);
  }
  std::vector<char*> envp;
  // These pointers refer into `env_strings`, which must not change from here until the spawn.
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Were the parent to keep the write end of stdout, `read_line`
  // would never see the end of output.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    pid_ = -1;
    throw os_error("cannot start " + options.argv[0], rc);
  }
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

Subprocess::~Subprocess() {
  close_stdin();
  // A child not yet reaped is killed and then waited for, so it does not stay behind as a zombie.
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(10));
  }
  close_fd(stdout_fd_);
  close_fd(pidfd_);
}

void Subprocess::close_stdin() { close_fd(stdin_fd_); }

std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds timeout) {
  if (stdout_fd_ < 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    // Looks at buffered bytes before polling, as one read may bring several lines: "a\nb\n" serves
    // two calls. An unfinished line stays in `pending_`.
    if (auto newline = pending_.find('\n'); newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd fd{stdout_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so later calls get the stored status.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    // Asked before the deadline is checked, so even a zero time-out notices a child that has
    // ended.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd fd{pidfd_, POLLIN, 0};
      poll(&fd, 1, left);  // readable once the child has ended
    } else {
      // Without a pidfd, the child is checked at least every 10 ms or so.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
}

void Subprocess::kill(int signal) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  TempDir dir;
  std::string log = (dir / "output").string();
  RunResult result;
  {
    Subprocess::Options options;
    options.argv = argv;
    options.stderr_path = log;
    options.merge_stdout = true;
    Subprocess child(std::move(options));
    if (auto status = child.wait(timeout)) {
      result.status = *status;
    } else {
      // `result.status` stays -1 here, while the output written so far is still read below.
      child.kill(SIGKILL);
      child.wait(std::chrono::seconds(10));
    }
  }
  std::FILE* file = std::fopen(log.c_str(), "rb");
  if (file != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) result.output.append(buffer, n);
    std::fclose(file);
  }
  return result;
}

}  // namespace korvane::test
