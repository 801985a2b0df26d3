/*
 * Exercises one check from its start to what it leaves behind: the stored items, unread count and
 * check time, the tray tooltip and label, and the outcome handed to the caller. The tests install
 * a fetcher in the app state, start a check, then turn the GLib main context until the outcome and
 * the posted tray updates have landed. Scripted, held and threaded fetchers decide the answers and
 * the order in which overlapping checks finish. The last group sends the real GitHub and GitLab
 * clients to a local HTTPS server, covering error texts, token headers and timeouts.
 */
#include "lib/check_cycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fake_shell.hpp"
#include "providers/github.hpp"
#include "providers/gitlab.hpp"
#include "support/case_name.hpp"
#include "support/fake_platform.hpp"

namespace korvane {
namespace {

using fake::ScriptedFetcher;
using fake::spin_until;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using namespace std::chrono_literals;

// Starts one check through `fetch`.
void start(shell::App& app, const std::string& token, const Fetcher& fetch, CheckDone done) {
  // The fetcher goes into shared app state, so it must be set right before the check starts.
  // Overlapping checks in one app each install their own this way, and a later start replaces the
  // fetcher while earlier checks are still in flight.
  app.state<AppState>().fetch = fetch;
  fetch_and_store(app, token, std::move(done));
}

// Runs one check through `fetch` and turns the main context until it yields.
Result<std::uint32_t> check(shell::App& app, const std::string& token, const Fetcher& fetch) {
  // Shared ownership lets the callback outlive this call: if the wait below gives up, a late
  // outcome still writes into live memory.
  auto outcome = std::make_shared<std::optional<Result<std::uint32_t>>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  start(app, token, fetch, [outcome, done](Result<std::uint32_t> yielded) {
    *outcome = std::move(yielded);
    // Set after the outcome is written. The atomic store publishes that write, so a waiter that
    // sees true can read the outcome even when the callback ran on another thread.
    done->store(true);
  });
  // The 40 s limit outlasts the clients' own bound of about 30 s, so a network timeout comes back
  // as the check's error and not as this one.
  if (!spin_until([&] { return done->load(); }, 40s)) return Error{"the check did not finish"};
  // The tooltip was posted to the main thread before the outcome was handed on; let it land.
  spin_until([] { return !g_main_context_pending(nullptr); });
  // The optional holds a value here, because the flag was seen true and is raised after the
  // assignment.
  return std::move(*outcome).value();
}

// timegm reads the fields as UTC whatever the machine's time zone; mktime would shift the result
// by the local offset. The struct starts zeroed because strptime fills in just the fields it
// parses.
std::time_t parse_utc(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return timegm(&tm);
}

// Member order matters: the tray record and the state reference are both initialised from the app,
// so the app must be declared first. Being declared first, it is also destroyed last.
class CheckCycleTest : public ::testing::Test {
 protected:
  fake::TestApp app_;
  std::shared_ptr<fake::TrayRecord> tray_ = app_.add_tray();
  AppState& state_ = app_.state();
};

// One unread count with the exact texts expected in the tray. The label is empty for zero, while
// the tooltip then says all clear.
struct CountCase {
  std::size_t count;
  std::string tooltip;
  std::string label;

  // GoogleTest finds this by argument-dependent lookup and prints it for the parameter in place of
  // raw bytes.
  friend void PrintTo(const CountCase& c, std::ostream* os) { *os << c.count << " items"; }
};

class CheckCycleCountTest : public CheckCycleTest,
                            public ::testing::WithParamInterface<CountCase> {};

TEST_P(CheckCycleCountTest, StoresTheAnswerAndSetsTheTooltipAndLabelOnTheMainThread) {
  const auto& param = GetParam();
  ScriptedFetcher platform({fake::items(param.count)});
  // Brackets the check with whole-second clock readings. The stored time has whole seconds too, so
  // the comparisons below must allow equality: a check that starts and ends within one second
  // gives the same value three times.
  const std::time_t before = std::time(nullptr);

  auto yielded = check(app_.app(), "tok", platform.fetcher());

  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(yielded) << yielded.error();
  EXPECT_EQ(yielded.value(), param.count);
  EXPECT_EQ(state_.unread_count.get(), param.count);
  EXPECT_EQ(state_.notifications.get(), fake::items(param.count));
  const auto last_check = state_.last_check.get();
  ASSERT_TRUE(last_check);
  EXPECT_TRUE(std::regex_match(*last_check, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *last_check;
  EXPECT_GE(parse_utc(*last_check), before);
  EXPECT_LE(parse_utc(*last_check), after);
  // Matching the whole list also proves that the tooltip was set exactly once, with no passing
  // value before the final one.
  EXPECT_THAT(tray_->sets(), ElementsAre(param.tooltip));
  EXPECT_THAT(tray_->label_sets(), ElementsAre(param.label));
  // The test body runs on the thread that turns the main context, so its own id is the one
  // expected for tray calls.
  EXPECT_THAT(tray_->threads, Each(Eq(std::this_thread::get_id())));
  ASSERT_EQ(platform.calls().size(), 1u);
  EXPECT_EQ(platform.calls()[0].token, "tok");
}

// Covers the wording for none, one and several, and shows that 1234 is written without a thousands
// separator and is not capped.
INSTANTIATE_TEST_SUITE_P(Counts, CheckCycleCountTest,
                         ::testing::Values(CountCase{0, "Korvane \u2014 all clear", ""},
                                           CountCase{1, "Korvane \u2014 1 unread", "1"},
                                           CountCase{3, "Korvane \u2014 3 unread", "3"},
                                           CountCase{1234, "Korvane \u2014 1234 unread", "1234"}));

// A failed check must leave the last good results alone, including their time, and must not touch
// the tray. The tray lists therefore still hold the single entry from the first check.
TEST_F(CheckCycleTest, FailureAfterASuccessChangesNothing) {
  const std::string error = "GitHub API 502 Bad Gateway: upstream fell over";
  ScriptedFetcher platform({fake::items(3), Error{error}});
  ASSERT_TRUE(check(app_.app(), "tok", platform.fetcher()));
  const auto stored_time = state_.last_check.get();
  // A later check would otherwise write a different time.
  std::this_thread::sleep_for(1100ms);

  auto yielded = check(app_.app(), "tok", platform.fetcher());

  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error(), error);
  EXPECT_EQ(state_.unread_count.get(), 3u);
  EXPECT_EQ(state_.notifications.get(), fake::items(3));
  EXPECT_EQ(state_.last_check.get(), stored_time);
  EXPECT_THAT(tray_->sets(), ElementsAre("Korvane \u2014 3 unread"));
  EXPECT_THAT(tray_->label_sets(), ElementsAre("3"));
}

// The tooltip stays at the plain initial name and does not become "all clear": nothing is known
// yet, which differs from a successful answer of zero items.
TEST_F(CheckCycleTest, FailureBeforeAnySuccessLeavesTheInitialValues) {
  ScriptedFetcher platform({Error{"HTTP error: Could not resolve host: api.github.com"}});

  auto yielded = check(app_.app(), "tok", platform.fetcher());

  ASSERT_FALSE(yielded);
  EXPECT_EQ(yielded.error(), "HTTP error: Could not resolve host: api.github.com");
  EXPECT_EQ(state_.unread_count.get(), 0u);
  EXPECT_TRUE(state_.notifications.get().empty());
  EXPECT_FALSE(state_.last_check.get());
  EXPECT_EQ(tray_->current(), "Korvane");
  EXPECT_TRUE(tray_->sets().empty());
  EXPECT_TRUE(tray_->label_sets().empty());
}

// The script is used up in order whichever provider is asked: two items, a failure, four items.
// The prefixes and differing sizes tell the old list from the new one, so a list cleared or mixed
// on the switch would show.
TEST_F(CheckCycleTest, ASwitchedProviderKeepsTheOldItemsUntilItsFirstSuccess) {
  const auto github_items = fake::items(2, "gh");
  const auto gitlab_items = fake::items(4, "gl");
  ScriptedFetcher platform(
      {github_items, Error{"GitLab API 401 Unauthorized: nope"}, gitlab_items});
  ASSERT_TRUE(check(app_.app(), "tok", platform.fetcher()));

  state_.provider.set(Provider::GitLab);
  ASSERT_FALSE(check(app_.app(), "tok", platform.fetcher()));
  EXPECT_EQ(state_.notifications.get(), github_items);
  EXPECT_EQ(state_.unread_count.get(), 2u);

  ASSERT_TRUE(check(app_.app(), "tok", platform.fetcher()));
  EXPECT_EQ(state_.notifications.get(), gitlab_items);
  EXPECT_EQ(state_.unread_count.get(), 4u);
  EXPECT_EQ(tray_->current(), "Korvane \u2014 4 unread");

  // The recorded providers show that the switch took effect on the very next check, although that
  // check failed and the old items stayed.
  std::vector<Provider> asked;
  for (const auto& call : platform.calls()) asked.push_back(call.provider);
  EXPECT_THAT(asked, ElementsAre(Provider::GitHub, Provider::GitLab, Provider::GitLab));
}

TEST_F(CheckCycleTest, TheProviderIsReadOnceWhenTheCheckStarts) {
  ScriptedFetcher platform({fake::items(1)});
  // Holding the answer keeps the check in flight, so the provider can be changed between its start
  // and its result.
  platform.hold();
  auto done = std::make_shared<std::atomic<bool>>(false);
  start(app_.app(), "tok", platform.fetcher(),
        [done](Result<std::uint32_t>) { done->store(true); });
  ASSERT_TRUE(spin_until([&] { return platform.started() == 1; }));

  state_.provider.set(Provider::GitLab);
  platform.release();

  ASSERT_TRUE(spin_until([&] { return done->load(); }));
  // The call kept the provider that was set when the check started, and its result is still stored
  // after the switch.
  EXPECT_EQ(platform.calls()[0].provider, Provider::GitHub);
  EXPECT_EQ(state_.unread_count.get(), 1u);
}

TEST_F(CheckCycleTest, TheTokenReachesTheClientUnchanged) {
  ScriptedFetcher platform;
  // An empty token, one with spaces at both ends and one with non-ASCII letters: the check neither
  // rejects, trims nor re-encodes them.
  for (const std::string token : {"", " padded ", "ghp_\u00e9t\u00e9"}) {
    ASSERT_TRUE(check(app_.app(), token, platform.fetcher()));
    EXPECT_EQ(platform.calls().back().token, token);
  }
}

// No tray is added here, so the tooltip update has no icon to reach. Storing the results and
// yielding the count must not depend on one.
TEST(CheckCycleWithoutTray, StoresTheResultsAndYieldsTheCount) {
  fake::TestApp app;
  ScriptedFetcher platform({fake::items(2)});

  auto yielded = check(app.app(), "tok", platform.fetcher());

  ASSERT_TRUE(yielded) << yielded.error();
  EXPECT_EQ(yielded.value(), 2u);
  EXPECT_EQ(app.state().unread_count.get(), 2u);
  EXPECT_EQ(app.state().notifications.get(), fake::items(2));
  EXPECT_TRUE(app.state().last_check.get());
}

TEST(CheckCycleOtherTray, OnlyTheMainTrayIconGetsTheTooltip) {
  fake::TestApp app;
  // The only icon in this app carries another id, so an update aimed at any icon that happens to
  // exist would show up in its record.
  auto other = app.add_tray("secondary");
  ScriptedFetcher platform({fake::items(2)});

  ASSERT_TRUE(check(app.app(), "tok", platform.fetcher()));

  EXPECT_TRUE(other->sets().empty());
}

// Whatever order overlapping checks finish in, the count, the list and the tooltip left behind
// belong to one of them.
TEST_F(CheckCycleTest, OverlappingChecksLeaveACountThatMatchesTheList) {
  constexpr int kRounds = 150;
  // The sizes differ, so a count from one check beside the list or tooltip of another cannot match
  // by chance.
  constexpr std::size_t kSizes[] = {1, 7, 40};
  for (int round = 0; round < kRounds; ++round) {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<int>>(0);
    for (std::size_t size : kSizes) {
      // Each fetch waits at the gate on its own thread. Opening the gate once all three have
      // started makes them finish close together, and the many rounds vary the order in which they
      // do.
      Fetcher fetch = fake::on_thread([gate, size](const std::string&, Provider) -> Items {
        while (!gate->load()) std::this_thread::yield();
        return fake::items(size);
      });
      start(app_.app(), "tok", fetch, [finished](Result<std::uint32_t>) { ++*finished; });
    }
    gate->store(true);
    ASSERT_TRUE(spin_until([&] { return *finished == 3; }));
    // The outcomes can arrive before the posted tray updates have run, so the main context is
    // drained before the tooltip and label are compared.
    ASSERT_TRUE(spin_until([] { return !g_main_context_pending(nullptr); }));

    const auto count = state_.unread_count.get();
    ASSERT_EQ(count, state_.notifications.get().size()) << "round " << round;
    ASSERT_EQ(tray_->current(), tooltip_text(count)) << "round " << round;
    ASSERT_EQ(tray_->current_label(), label_text(count)) << "round " << round;
  }
}

// Checks that overlap, started in the order of `answers` and answered in `finish_order`. A
// check's answer is its count of items, or a failure when absent. What stays stored is the
// answer of the latest-started check that succeeded, whatever order they finish in; each
// caller gets its own check's outcome all the same.
struct OverlapCase {
  const char* name;
  // Indexed by start order; an absent entry makes that check fail, while a present 0 is a success
  // with no items.
  std::vector<std::optional<std::size_t>> answers;
  // Indices into the answers, listing each check once. {1, 0} means that the check started second
  // is answered first.
  std::vector<std::size_t> finish_order;
  std::optional<std::size_t> stored;  // the check whose results stay; none: nothing stored
  std::vector<std::string> tooltips;  // every tooltip set, in order

  friend void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.name; }
};

class CheckCycleOverlapTest : public CheckCycleTest,
                              public ::testing::WithParamInterface<OverlapCase> {};

constexpr std::nullopt_t kFails = std::nullopt;

std::string failure_of(std::size_t check) {
  return "GitHub API 502 Bad Gateway: check " + std::to_string(check);
}

// The prefix carries the check's index, so lists from different checks differ in their items as
// well as in size. For answers {3, 5}, check 1 gives five items prefixed "c1-".
Items answer_of(const OverlapCase& c, std::size_t check) {
  if (!c.answers[check]) return Error{failure_of(check)};
  return fake::items(*c.answers[check], "c" + std::to_string(check) + "-");
}

TEST_P(CheckCycleOverlapTest, TheLatestStartedSuccessStaysAndEachCallerGetsItsOwnOutcome) {
  const auto& param = GetParam();
  fake::HeldFetcher platform;
  // Sized up front and never resized, because the callbacks write to its elements by reference.
  std::vector<std::optional<Result<std::uint32_t>>> outcomes(param.answers.size());
  for (std::size_t i = 0; i < param.answers.size(); ++i) {
    start(app_.app(), "tok", platform.fetcher(),
          [&outcomes, i](Result<std::uint32_t> outcome) { outcomes[i] = outcome; });
  }
  ASSERT_EQ(platform.calls(), param.answers.size());

  for (std::size_t check : param.finish_order) {
    ASSERT_TRUE(platform.answer(check, answer_of(param, check)));
    // No main loop turn comes between the answer and this line, so the caller's outcome must be
    // delivered within the answer call itself.
    ASSERT_TRUE(outcomes[check]) << "check " << check << " yielded nothing";
    if (param.answers[check]) {
      ASSERT_TRUE(*outcomes[check]) << outcomes[check]->error();
      EXPECT_EQ(outcomes[check]->value(), *param.answers[check]) << "check " << check;
    } else {
      ASSERT_FALSE(*outcomes[check]) << "check " << check;
      EXPECT_EQ(outcomes[check]->error(), failure_of(check));
    }
  }
  ASSERT_TRUE(spin_until([] { return !g_main_context_pending(nullptr); }));

  if (param.stored) {
    const auto stored = answer_of(param, *param.stored);
    EXPECT_EQ(state_.notifications.get(), stored.value());
    EXPECT_EQ(state_.unread_count.get(), stored.value().size());
    EXPECT_TRUE(state_.last_check.get());
    EXPECT_EQ(tray_->current(), tooltip_text(static_cast<std::uint32_t>(stored.value().size())));
  } else {
    EXPECT_TRUE(state_.notifications.get().empty());
    EXPECT_EQ(state_.unread_count.get(), 0u);
    EXPECT_FALSE(state_.last_check.get());
    EXPECT_EQ(tray_->current(), "Korvane");
  }
  // The full history matters, not just the last text: a success that arrives after a later-started
  // one has been stored must not flash its tooltip.
  EXPECT_EQ(tray_->sets(), param.tooltips);
}

// Take answers {1, 2, fails} finishing as 1, 2, 0. Check 1 stores two items, check 2 fails and
// changes nothing, and check 0 succeeds but started before check 1, so its single item is dropped
// and one tooltip is set. Finishing as 2, 0, 1 instead, check 0 is stored first and check 1 then
// replaces it, giving two tooltips. A later failure thus never blocks an earlier success.
INSTANTIATE_TEST_SUITE_P(
    Overlaps, CheckCycleOverlapTest,
    ::testing::Values(
        OverlapCase{"BothSucceedInOrder",
                    {3, 5},
                    {0, 1},
                    1,
                    {"Korvane \u2014 3 unread", "Korvane \u2014 5 unread"}},
        OverlapCase{
            "TheEarlierStartedFinishesLast", {3, 5}, {1, 0}, 1, {"Korvane \u2014 5 unread"}},
        OverlapCase{
            "TheLaterStartedFailsFirst", {3, kFails}, {1, 0}, 0, {"Korvane \u2014 3 unread"}},
        OverlapCase{
            "TheLaterStartedFailsLast", {3, kFails}, {0, 1}, 0, {"Korvane \u2014 3 unread"}},
        OverlapCase{
            "TheEarlierStartedFailsLast", {kFails, 5}, {1, 0}, 1, {"Korvane \u2014 5 unread"}},
        OverlapCase{"BothFail", {kFails, kFails}, {1, 0}, std::nullopt, {}},
        OverlapCase{
            "ThreeFinishingBackwards", {1, 2, 0}, {2, 1, 0}, 2, {"Korvane \u2014 all clear"}},
        OverlapCase{"ThreeTheLatestFailsAndTheFirstIsStale",
                    {1, 2, kFails},
                    {1, 2, 0},
                    1,
                    {"Korvane \u2014 2 unread"}},
        OverlapCase{"ThreeTheLatestFailsFirst",
                    {1, 2, kFails},
                    {2, 0, 1},
                    1,
                    {"Korvane \u2014 1 unread", "Korvane \u2014 2 unread"}},
        OverlapCase{"ThreeTheMiddleFinishesFirst",
                    {4, 0, 7},
                    {1, 0, 2},
                    2,
                    {"Korvane \u2014 all clear", "Korvane \u2014 7 unread"}}),
    test::kCaseName);

TEST(NowIso, IsTheCurrentUtcTimeInTwentyCharacters) {
  const std::time_t before = std::time(nullptr);
  const std::string now = get_now_iso();
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(now.size(), 20u);
  // The seconds may begin with 6, which admits a leap second written as 60.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-[01]\d-[0-3]\dT[0-2]\d:[0-5]\d:[0-6]\dZ)")))
      << now;
  EXPECT_GE(parse_utc(now), before);
  EXPECT_LE(parse_utc(now), after);
}

// The same cycle with the real clients over HTTPS, against a local stand-in for the platforms.
class CheckCycleOverHttpsTest : public CheckCycleTest {
 protected:
  void SetUp() override {
    server_.start();
    Endpoint github = server_.endpoint("/notifications");
    Endpoint gitlab = server_.endpoint("/api/v4/todos?state=pending&per_page=20");
    // Captures the endpoints by value, since the locals are gone when the checks run. The provider
    // passed to the fetcher picks the client, as the tests switch it through the app state.
    fetch_ = [github, gitlab](const std::string& token, Provider provider, ItemsDone done) {
      if (provider == Provider::GitHub) {
        fetch_github(token, std::move(done), github);
      } else {
        fetch_gitlab(token, std::move(done), gitlab);
      }
    };
  }

  // Builds a JSON array of threads that differ only in their id, counting from "1". A comma goes
  // before each element but the first, and a count of 0 gives "[]".
  static std::string github_threads(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
      if (i) body += ",";
      body +=
          R"({"id":")" + std::to_string(i + 1) +
          R"(","unread":true,"updated_at":"2025-03-07T14:05:09Z",)"
          R"("subject":{"title":"Fix the build","url":null,"type":"PullRequest"},)"
          R"("repository":{"full_name":"octo/hello","html_url":"https://github.com/octo/hello"}})";
    }
    return body + "]";
  }

  test::FakePlatform server_;
  Fetcher fetch_;
};

TEST_F(CheckCycleOverHttpsTest, StoresWhatThePlatformAnswersAndKeepsItOnAnError) {
  server_.respond("/notifications", test::Response::json(github_threads(3)));
  auto first = check(app_.app(), "secret", fetch_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), 3u);
  EXPECT_EQ(tray_->current(), "Korvane \u2014 3 unread");
  auto seen = server_.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret");

  // Answers the same path differently from here on, so the second check meets an HTTP error after
  // a stored success.
  server_.respond("/notifications", test::Response::text(500, "down for maintenance"));
  auto second = check(app_.app(), "secret", fetch_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "GitHub API 500 Internal Server Error: down for maintenance");
  EXPECT_EQ(state_.unread_count.get(), 3u);
  EXPECT_EQ(state_.notifications.get().size(), 3u);
  EXPECT_EQ(tray_->current(), "Korvane \u2014 3 unread");
}

TEST_F(CheckCycleOverHttpsTest, AnEmptyAnswerFromGitLabIsAllClear) {
  state_.provider.set(Provider::GitLab);
  // Registered by path alone, though the endpoint that the client calls also carries a query.
  server_.respond("/api/v4/todos", test::Response::json("[]"));

  auto yielded = check(app_.app(), "glpat", fetch_);

  ASSERT_TRUE(yielded) << yielded.error();
  EXPECT_EQ(yielded.value(), 0u);
  EXPECT_EQ(tray_->current(), "Korvane \u2014 all clear");
  auto seen = server_.requests(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("PRIVATE-TOKEN"), "glpat");
}

// Waiting for the network holds no thread: a dozen checks that the platform never answers all
// reach it at once, each ends at the call's time bound with its error text, and meanwhile a
// check against an answering address completes at once.
TEST_F(CheckCycleOverHttpsTest, HungChecksNeitherQueueNorHoldUpAnotherCheck) {
  constexpr int kHung = 12;
  test::Response hang;
  hang.never_answer = true;
  server_.respond("/hang/notifications", hang);
  server_.respond("/notifications", test::Response::json(github_threads(2)));
  const Endpoint hung = server_.endpoint("/hang/notifications");
  const Fetcher to_hung = [hung](const std::string& token, Provider, ItemsDone done) {
    fetch_github(token, std::move(done), hung);
  };

  // The mutex guards the list because outcomes may be added on a different thread from the one
  // that reads it here. Shared ownership keeps it alive for callbacks that end after a failed
  // assertion has left the test.
  struct Ended {
    std::mutex mutex;
    std::vector<std::pair<fake::Clock::time_point, std::string>> outcomes;
  };
  auto ended = std::make_shared<Ended>();
  // Taken before the first start, so the time measured for a check is never shorter than the time
  // it really ran.
  const auto started = fake::Clock::now();
  for (int i = 0; i < kHung; ++i) {
    start(app_.app(), "tok", to_hung, [ended](Result<std::uint32_t> outcome) {
      std::lock_guard lock(ended->mutex);
      ended->outcomes.emplace_back(fake::Clock::now(), outcome ? "" : outcome.error());
    });
  }
  // Had they waited in line, the second would reach the platform only when the first gave up,
  // 30 s later.
  EXPECT_EQ(server_.requests(kHung, 20s).size(), static_cast<std::size_t>(kHung))
      << "the checks did not all reach the platform before the first one's time bound";

  auto answered = check(app_.app(), "tok", fetch_);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered.value(), 2u);
  {
    // The inner block releases the lock before the wait below, whose condition takes the same
    // non-recursive mutex on this thread.
    std::lock_guard lock(ended->mutex);
    EXPECT_TRUE(ended->outcomes.empty()) << "a hung check ended before its time bound";
  }

  ASSERT_TRUE(spin_until(
      [&] {
        std::lock_guard lock(ended->mutex);
        return ended->outcomes.size() == kHung;
      },
      45s));
  std::lock_guard lock(ended->mutex);
  for (const auto& [when, error] : ended->outcomes) {
    // Leaves a second of slack under the 30 s bound. The pattern below accepts 30000 to 39999
    // milliseconds, so a timeout reported slightly late still matches.
    EXPECT_GE(when - started, 29s);
    EXPECT_THAT(error, ::testing::MatchesRegex("HTTP error: Operation timed out after 3[0-9]{4} "
                                               "milliseconds.*"));
  }
  // The dozen failures came in after the answered check and must not have disturbed the count it
  // stored.
  EXPECT_EQ(state_.unread_count.get(), 2u);
}

}  // namespace
}  // namespace korvane
