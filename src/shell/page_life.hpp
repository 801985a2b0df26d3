#pragma once

#include <cstdint>
#include <deque>

namespace korvane::shell {

// How the page's web process ended.
enum class PageEnd {
  Requested,    // the window ended it itself, to renew the page
  Crashed,      // it crashed, or the system killed it
  OutOfMemory,  // WebKit ended it for passing its memory limit
  Hung,         // the window ended it after it stopped answering
};

// One line's worth of why a web process ended, for stderr.
const char* describe(PageEnd how);

// When the page's web process runs, is replaced, renewed or let go, decided from what happens to
// the window and to the page. It knows nothing of GTK or WebKit: the window tells it every
// event, with the time on the monotonic clock where it matters, and does what it answers.
class PageLife {
 public:
  enum class Action {
    None,
    Load,        // load the page now, in the web process it has or in a new one
    LoadOnShow,  // leave the page without a web process until the window is shown
    // As LoadOnShow, after too many deaths in a row: the window says so on stderr.
    GiveUp,
    Release,  // let the web engine go: the web process and the network process
    Renew,    // end the web process; its end (Requested) loads the page in a new one
  };

  struct Rules {
    // Answers after which a hidden, idle page gets a new web process; 0: never.
    unsigned renew_after = 0;
    // A web process that dies sooner than this after the page's load, while nobody looks, is
    // not replaced until the window is shown.
    std::int64_t quick_crash_us = 10'000'000;
    // More deaths than `restart_budget` - 1 within this time stop the reloads.
    std::int64_t restart_window_us = 60'000'000;
    unsigned restart_budget = 3;
  };

  explicit PageLife(Rules rules) : rules_(rules) {}

  // The page starts loading (at start-up, or after any Load answer).
  void loading(std::int64_t now_us);
  void command_sent() { ++pending_; }
  Action answered();
  // The answer is Load when the page has no web process: the window shows itself once the
  // page has painted.
  Action shown();
  Action hidden();
  // The window has stayed hidden for the release delay; `unsaved` when the page holds input
  // that it has not saved.
  Action idle_delay_passed(bool unsaved);
  // `at_us`: when the end happened; for a hung process, when it was first seen hanging.
  Action ended(PageEnd how, std::int64_t at_us);

  bool visible() const { return visible_; }
  // The web engine is gone until the next show.
  bool released() const { return page_ == Page::Released; }
  unsigned pending() const { return pending_; }

 private:
  enum class Page { Live, AwaitingShow, Released };

  Action release_if_idle();

  Rules rules_;
  Page page_ = Page::Live;
  bool visible_ = false;
  unsigned pending_ = 0;
  unsigned answered_ = 0;  // since the page's last load
  std::int64_t last_load_us_ = 0;
  // Since the window was last hidden: the release delay has passed.
  bool idle_ = false;
  // The page's unsaved input, as last asked.
  bool unsaved_ = false;
  // Unsaved input has kept the page once; a show and a hide after that let it go.
  bool spared_ = false;
  bool shown_since_spared_ = false;
  // Deaths within the restart window, oldest first.
  std::deque<std::int64_t> deaths_;
};

}  // namespace korvane::shell
