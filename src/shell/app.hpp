#pragma once

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/result.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace korvane::shell {

struct RunEvent {
  enum class Kind { Ready, WindowCloseRequested, ExitRequested, Exit };
  Kind kind = Kind::Ready;
  std::string label;  // the window's, for window events

  // For a close request: keeps the window open; for an exit request: keeps running.
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }

  bool* prevented_ = nullptr;
};

using RunCallback = std::function<void(class App&, const RunEvent&)>;
using SetupFn = std::function<Result<void>(class App&)>;

// An application is built once and never destroyed: what it started may call into it at any
// later time (a platform call still waiting on the network, a posted closure, a timer), and
// nothing stops those. The program keeps its application for the process's life and leaves
// with _Exit; tests keep theirs the same way (test::keep).
class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The state registered with Builder::manage, by type. Any thread.
  template <class T>
  T& state() {
    return *std::any_cast<std::shared_ptr<T>&>(states_.at(typeid(T)));
  }

  const Config& config() const { return config_; }
  Result<std::filesystem::path> data_dir() const;

  // Main thread only.
  Window* window(std::string_view label);
  TrayIcon* tray(std::string_view id);
  void add_window(std::unique_ptr<Window> window);
  void add_tray(std::unique_ptr<TrayIcon> tray);

  // Any thread.
  void post_to_main(std::function<void()> fn);
  // Runs `fn` on the main thread after `delay`; the wait occupies no thread.
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn);

  // Ends the event loop; run() then returns `status`. Main thread.
  void exit(int status);
  std::optional<int> requested_exit() const { return requested_exit_; }

  // Creates the windows of the configuration, calls the setup step, then runs the event loop
  // until exit(). Returns the exit status; a setup failure is reported and returned as 1.
  int run(RunCallback on_event);

  // What run() does before its loop: the windows, then the setup step. Tests that drive the
  // main context themselves start here.
  Result<void> start(RunCallback on_event = {});

  // Delivers a run event as the event loop would (window close requests and the like).
  // Returns true when the callback prevented a close.
  bool emit(RunEvent event);

  const CommandTable& commands() const { return commands_; }

  // Whether the page's web process runs in the sandbox, settled by start() before the first
  // window; false for a headless application.
  bool sandboxed() const { return sandboxed_; }

 private:
  friend class Builder;
  App() = default;

  Config config_;
  std::map<std::type_index, std::any> states_;
  CommandTable commands_;
  SetupFn setup_;
  RunCallback on_event_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::optional<int> requested_exit_;
  // bubblewrap's trial run, from build() until start() has settled it.
  std::unique_ptr<SandboxProbe> sandbox_probe_;
  bool sandboxed_ = false;
};

class Builder {
 public:
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[typeid(T)] = std::move(state);
    return *this;
  }
  Builder& commands(CommandTable table) {
    commands_ = std::move(table);
    return *this;
  }
  Builder& setup(SetupFn fn) {
    setup_ = std::move(fn);
    return *this;
  }
  // Initialises GTK unless the configuration is headless.
  Result<std::unique_ptr<App>> build(Config config);

 private:
  std::map<std::type_index, std::any> states_;
  CommandTable commands_;
  SetupFn setup_;
};

}  // namespace korvane::shell
