// The rules of the page's web process, one story per row: what happens to the window and the
// page, and what the window is told to do after each event.
#include "shell/page_life.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "support/case_name.hpp"

namespace korvane::shell {
namespace {

using Action = PageLife::Action;

// Each value stands for one call on PageLife in the test's switch. Idle and IdleUnsaved make the
// same call and differ in the flag that tells of unsaved input.
enum class Event { Loading, Sent, Answered, Shown, Hidden, Idle, IdleUnsaved, Ended };

struct Step {
  Event event;
  Action expected = Action::None;
  std::int64_t at_s = 0;  // for Loading and Ended
  PageEnd how = PageEnd::Crashed;
};

Step loading(std::int64_t at_s) { return {Event::Loading, Action::None, at_s}; }
Step sent() { return {Event::Sent}; }
Step answered(Action a = Action::None) { return {Event::Answered, a}; }
// Takes no time, so at_s stays 0 and a load that this step brings about is stamped 0, whatever the
// times of the steps before it.
Step shown(Action a = Action::None) { return {Event::Shown, a}; }
Step hidden(Action a = Action::None) { return {Event::Hidden, a}; }
Step idle(Action a) { return {Event::Idle, a}; }
Step idle_unsaved(Action a) { return {Event::IdleUnsaved, a}; }
Step ended(PageEnd how, std::int64_t at_s, Action a) { return {Event::Ended, a, at_s, how}; }

struct LifeCase {
  const char* name;
  std::vector<Step> steps;
  // Stays false for a story in which the page is released and then shown again, because the load
  // that follows brings it back.
  bool released_at_end = false;
  // How many commands since the last load make a renewal due; 0 turns renewal off. With 3, two
  // commands, a load at 50 and one more command leave the hidden page alone, as only 1 counts.
  unsigned renew_after = 3;

  friend void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }
};

// Gives failures a readable name instead of a number.
const char* name_of(Action a) {
  switch (a) {
    case Action::None:
      return "None";
    case Action::Load:
      return "Load";
    case Action::LoadOnShow:
      return "LoadOnShow";
    case Action::GiveUp:
      return "GiveUp";
    case Action::Release:
      return "Release";
    case Action::Renew:
      return "Renew";
  }
  return "?";
}

class PageLifeTest : public ::testing::TestWithParam<LifeCase> {};

TEST_P(PageLifeTest, AnswersEachEventWithTheWindowsAction) {
  const LifeCase& c = GetParam();
  PageLife life({.renew_after = c.renew_after});
  // PageLife is given times in millionths of a second, so a step at 79 passes 79,000,000.
  constexpr std::int64_t kSecond = 1'000'000;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    Action got = Action::None;
    switch (step.event) {
      case Event::Loading:
        // A load starts the page's age and its command count afresh, and lets unsaved input hold
        // off a release once more.
        life.loading(step.at_s * kSecond);
        break;
      case Event::Sent:
        life.command_sent();
        break;
      case Event::Answered:
        // An answer can bring an action that was held back while the command waited. If a release
        // and a renewal are both due, as after three commands and a passed delay, the release
        // wins.
        got = life.answered();
        break;
      case Event::Shown:
        // Brings a load when the page was released, died early while hidden or was given up; a
        // live page needs nothing.
        got = life.shown();
        break;
      case Event::Hidden:
        got = life.hidden();
        break;
      case Event::Idle:
        // Releases a hidden page with no command waiting, even one whose process has already died.
        // A page on show or a waiting command gives None, and in the latter case the release
        // follows with the answer.
        got = life.idle_delay_passed(false);
        break;
      case Event::IdleUnsaved:
        // The first time, unsaved input keeps the page. Once the user has seen it again and hidden
        // it, the same call releases it, unless a new load came between.
        got = life.idle_delay_passed(true);
        break;
      case Event::Ended:
        // A hidden page is judged by its age: loaded at 0, it waits for a show if it crashed at 9
        // and is loaded at once if it crashed at 10. A page on show is loaded again even at 1, as
        // long as the restart budget lasts.
        got = life.ended(step.how, step.at_s * kSecond);
        break;
    }
    // Compared before the follow-up load, which goes by what PageLife returned and not by what the
    // row expected. A mismatch is reported and the story goes on, so later steps may fail as a
    // result.
    EXPECT_STREQ(name_of(got), name_of(step.expected)) << "step " << i;
    // The window loads whenever it is told to, as it does.
    if (got == Action::Load) life.loading(step.at_s * kSecond);
  }
  EXPECT_EQ(life.released(), c.released_at_end);
}

using PageEnd::Crashed;
using PageEnd::Hung;
using PageEnd::OutOfMemory;
using PageEnd::Requested;

// The restart budget depends on exact times. Deaths at 20, 30 and 79 lie within 59 seconds, so the
// third gives up; at 20, 50 and 80 the first is 60 seconds old and no longer counts. A show after
// giving up starts the budget again, so 81 and 82 load and 83 gives up. Ends of the kind Requested
// use none of it: after three of them a crash at 4 still loads.
INSTANTIATE_TEST_SUITE_P(
    Stories, PageLifeTest,
    ::testing::Values(
        // Start-up: the page loads hidden, the user looks, nothing else happens.
        LifeCase{"start_up_show_and_hide",
                 {loading(0), sent(), answered(), shown(), hidden(), shown()}},

        // Renewal after long use: due only when hidden, with no command waiting.
        LifeCase{"renewed_when_hidden_after_long_use",
                 {loading(0), shown(), sent(), answered(), sent(), answered(), sent(), answered(),
                  sent(), answered(), hidden(Action::Renew), ended(Requested, 30, Action::Load)}},
        LifeCase{"renewed_between_two_commands_of_a_hidden_page",
                 {loading(0), sent(), answered(), sent(), answered(), sent(), sent(), answered(),
                  answered(Action::Renew)}},
        LifeCase{"not_renewed_while_a_command_waits",
                 {loading(0), shown(), sent(), answered(), sent(), answered(), sent(), answered(),
                  sent(), hidden(), answered(Action::Renew)}},
        LifeCase{"renewal_counts_from_the_last_load",
                 {loading(0), sent(), answered(), sent(), answered(), loading(50), sent(),
                  answered(), hidden()}},
        LifeCase{"never_renewed_without_a_limit",
                 {loading(0), sent(), answered(), sent(), answered(), sent(), answered(), hidden()},
                 false,
                 0},

        // Release after the delay: the engine goes, the next show loads the page again.
        LifeCase{
            "released_after_the_delay_and_loaded_on_show",
            {loading(0), shown(), hidden(), idle(Action::Release), shown(Action::Load), hidden()}},
        LifeCase{"released_while_hidden_since_start_up",
                 {loading(0), sent(), answered(), idle(Action::Release)},
                 true},
        LifeCase{"a_show_before_the_delay_keeps_the_page",
                 {loading(0), shown(), hidden(), shown(), idle(Action::None), hidden()}},
        LifeCase{"released_once_the_waiting_command_is_answered",
                 {loading(0), sent(), idle(Action::None), answered(Action::Release)},
                 true},
        LifeCase{"a_release_outranks_a_due_renewal",
                 {loading(0), sent(), sent(), sent(), answered(), answered(), idle(Action::None),
                  answered(Action::Release)},
                 true},
        LifeCase{"released_page_ignores_answers_and_hides",
                 {loading(0), sent(), idle(Action::None), answered(Action::Release), sent(),
                  answered(), hidden(), idle(Action::None)},
                 true},
        LifeCase{"a_page_without_process_is_released_too",
                 {loading(0), ended(Crashed, 2, Action::LoadOnShow), idle(Action::Release)},
                 true},

        // Unsaved input keeps the page until the user has seen it again and left it.
        LifeCase{"unsaved_input_keeps_the_page",
                 {loading(0), shown(), hidden(), idle_unsaved(Action::None)}},
        LifeCase{"saved_or_cleared_after_a_show_lets_it_go",
                 {loading(0), shown(), hidden(), idle_unsaved(Action::None), shown(), hidden(),
                  idle(Action::Release)},
                 true},
        LifeCase{"unsaved_input_left_again_goes_with_the_page",
                 {loading(0), shown(), hidden(), idle_unsaved(Action::None), shown(), hidden(),
                  idle_unsaved(Action::Release)},
                 true},
        LifeCase{"a_new_page_spares_unsaved_input_again",
                 {loading(0), shown(), hidden(), idle_unsaved(Action::None), shown(), loading(100),
                  hidden(), idle_unsaved(Action::None)}},

        // Deaths of the web process.
        LifeCase{"replaced_at_once_while_shown",
                 {loading(0), shown(), ended(Crashed, 1, Action::Load),
                  ended(OutOfMemory, 100, Action::Load)}},
        LifeCase{"a_quick_death_while_hidden_waits_for_a_show",
                 {loading(0), ended(Crashed, 9, Action::LoadOnShow), hidden(), sent(), answered(),
                  shown(Action::Load), shown()}},
        LifeCase{"a_late_death_while_hidden_is_replaced",
                 {loading(0), ended(Crashed, 10, Action::Load)}},
        LifeCase{"a_hang_is_judged_by_when_it_was_seen",
                 {loading(0), ended(Hung, 5, Action::LoadOnShow)}},
        LifeCase{"a_hung_page_is_replaced_while_shown",
                 {loading(0), shown(), ended(Hung, 5, Action::Load)}},
        LifeCase{"a_renewal_is_no_death",
                 {loading(0), shown(), ended(Requested, 1, Action::Load),
                  ended(Requested, 2, Action::Load), ended(Requested, 3, Action::Load),
                  ended(Crashed, 4, Action::Load)}},

        // The restart budget: three deaths within a minute stop the reloads until a show.
        LifeCase{"three_deaths_in_a_minute_give_up_until_the_next_show",
                 {loading(0), shown(), ended(Crashed, 20, Action::Load),
                  ended(Crashed, 30, Action::Load), ended(Crashed, 79, Action::GiveUp), hidden(),
                  shown(Action::Load), ended(Crashed, 81, Action::Load),
                  ended(Crashed, 82, Action::Load), ended(OutOfMemory, 83, Action::GiveUp)}},
        LifeCase{"deaths_a_minute_apart_do_not_add_up",
                 {loading(0), shown(), ended(Crashed, 20, Action::Load),
                  ended(Crashed, 50, Action::Load), ended(Crashed, 80, Action::Load),
                  ended(Hung, 110, Action::Load), ended(Crashed, 140, Action::Load)}},
        LifeCase{"given_up_page_is_released_after_the_delay",
                 {loading(0), shown(), ended(Crashed, 20, Action::Load),
                  ended(Crashed, 21, Action::Load), ended(Crashed, 22, Action::GiveUp), hidden(),
                  idle(Action::Release), ended(Crashed, 23, Action::None), shown(Action::Load)}}),
    test::kCaseName);

}  // namespace
}  // namespace korvane::shell
