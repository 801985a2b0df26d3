#include "shell/page_life.hpp"

namespace korvane::shell {

const char* describe(PageEnd how) {
  switch (how) {
    case PageEnd::Requested:
      return "ended to be renewed";
    case PageEnd::Crashed:
      return "crashed";
    case PageEnd::OutOfMemory:
      return "went past its memory limit";
    case PageEnd::Hung:
      return "stopped answering";
  }
  return "ended";
}

void PageLife::loading(std::int64_t now_us) {
  page_ = Page::Live;
  last_load_us_ = now_us;
  answered_ = 0;
  unsaved_ = false;
  spared_ = false;
  shown_since_spared_ = false;
}

PageLife::Action PageLife::answered() {
  if (pending_ > 0) --pending_;
  ++answered_;
  if (visible_ || page_ != Page::Live) return Action::None;
  // Let go of, rather than renewed: the next show loads a new page anyway.
  if (Action release = release_if_idle(); release != Action::None) return release;
  const bool due = rules_.renew_after > 0 && answered_ >= rules_.renew_after && pending_ == 0;
  return due ? Action::Renew : Action::None;
}

PageLife::Action PageLife::shown() {
  visible_ = true;
  idle_ = false;
  if (spared_) shown_since_spared_ = true;
  if (page_ == Page::Live) return Action::None;
  // A page given up on starts a new budget: the user asked for it.
  deaths_.clear();
  page_ = Page::Live;
  return Action::Load;
}

PageLife::Action PageLife::hidden() {
  visible_ = false;
  idle_ = false;
  if (page_ != Page::Live) return Action::None;
  const bool due = rules_.renew_after > 0 && answered_ >= rules_.renew_after && pending_ == 0;
  return due ? Action::Renew : Action::None;
}

PageLife::Action PageLife::idle_delay_passed(bool unsaved) {
  if (visible_ || page_ == Page::Released) return Action::None;
  idle_ = true;
  // Typed but not saved: kept while the user has not come back to it; once they have seen it
  // again and left it, it goes with the page.
  unsaved_ = unsaved && !(spared_ && shown_since_spared_);
  if (unsaved_) {
    spared_ = true;
    shown_since_spared_ = false;
  }
  return release_if_idle();
}

PageLife::Action PageLife::release_if_idle() {
  if (visible_ || !idle_ || pending_ > 0 || unsaved_ || page_ == Page::Released) {
    return Action::None;
  }
  page_ = Page::Released;
  return Action::Release;
}

PageLife::Action PageLife::ended(PageEnd how, std::int64_t at_us) {
  if (page_ == Page::Released) return Action::None;
  if (how == PageEnd::Requested) return Action::Load;
  deaths_.push_back(at_us);
  while (at_us - deaths_.front() >= rules_.restart_window_us) deaths_.pop_front();
  if (deaths_.size() >= rules_.restart_budget) {
    deaths_.clear();
    page_ = Page::AwaitingShow;
    return Action::GiveUp;
  }
  // No restart loop while nobody looks.
  if (!visible_ && at_us - last_load_us_ < rules_.quick_crash_us) {
    page_ = Page::AwaitingShow;
    return Action::LoadOnShow;
  }
  return Action::Load;
}

}  // namespace korvane::shell
