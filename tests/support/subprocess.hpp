#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// A child process that is always reaped: the destructor kills it if it still runs.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    bool pipe_stdin = false;        // otherwise /dev/null
    bool pipe_stdout = false;       // otherwise inherited
    std::string stderr_path;        // a file to write stderr to; empty: inherited
    bool merge_stdout = false;      // stdout goes where stderr goes (unless piped)
    std::vector<std::string> env;   // NAME=VALUE set on top of this process's environment
  };

  explicit Subprocess(Options options);  // throws std::runtime_error when it cannot start
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }

  // Closing stdin is how a well-behaved child is asked to end.
  void close_stdin();

  // The next line of the child's stdout without its line break; nullopt on end of output or
  // when no full line arrived within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  // The wait status (see WIFEXITED) once the child ended, or nullopt if it still runs after
  // `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;  // stdout bytes read past the last line returned
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;     // wait status; -1 when the program did not end in time and was killed
  std::string output;  // stdout and stderr together
};

// Runs a program to its end, with a time-out after which it is killed.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace korvane::test
