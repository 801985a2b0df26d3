/*
 * Runs the application's commands and compares their answers and their effects on the state, the
 * settings files and the URL opener. Most cases run twice, once straight through shell::dispatch
 * and once from JavaScript in a real web view, behind one Road interface. Each road builds an
 * application around an AppState whose fetch leads to a single process-wide FakeFetch, so a test
 * scripts the platform there and sets the state directly. The two parameterised roads are built on
 * first use and shared between tests, so SetUp must clear the script, the settings directory and
 * the state each time. Two further groups use dispatch alone, for the timing of answers and for
 * the real client against a local HTTPS server.
 */
#include "lib/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/app_state.hpp"
#include "lib/config.hpp"
#include "lib/fake_shell.hpp"
#include "providers/github.hpp"
#include "shell/app.hpp"
#include "shell/web_window.hpp"
#include "support/fake_platform.hpp"
#include "support/fixtures.hpp"
#include "support/kept_app.hpp"
#include "support/temp_dir.hpp"
#include "support/waiting.hpp"
#include "support/web_harness.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using korvane::test::js;
using korvane::test::spin_until;
using korvane::test::wait_for_js;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using test::TempDir;

using test::read_file;
using test::write_file;

// The data home of this test process, set before any application thread exists.
class DataHome : public ::testing::Environment {
 public:
  // Commands::SetUp deletes the settings directory, so the data home has to point into a temporary
  // directory before the first test runs.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }
  // Valid only once SetUp has set the variable, since getenv would otherwise give null.
  static fs::path settings_dir() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / app_identity().identifier;
  }

 private:
  std::unique_ptr<TempDir> dir_;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering it from a
// static initialiser puts it in place before the tests are run.
[[maybe_unused]] auto* const kDataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

// Stands in for the platform clients: each test scripts what a check receives.
class FakeFetch {
 public:
  using Handler =
      std::function<Result<std::vector<NotificationItem>>(const std::string&, Provider)>;

  // Also restarts the count, so calls() speaks only of the current script. Setting nullptr removes
  // the script, and a check then fails with "no fetch scripted".
  void set(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    calls_ = 0;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Copies the handler under the lock but runs it outside. A handler may block on a Gate until
  // another check opens it; with the lock held, that other check could not get in, and calls()
  // would block as well.
  Result<std::vector<NotificationItem>> operator()(const std::string& token, Provider provider) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      handler = handler_;
    }
    if (!handler) return Error{"no fetch scripted"};
    return handler(token, provider);
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  int calls_ = 0;
};

FakeFetch& fake_fetch() {
  static FakeFetch fetch;
  return fetch;
}

// A fresh state whose checks reach fake_fetch().
std::shared_ptr<AppState> test_state() {
  auto state = std::make_shared<AppState>();
  // The lambda looks up the fake at each call, so a script set later reaches a state that was
  // built for an earlier test.
  state->fetch = fake::on_thread(
      [](const std::string& token, Provider provider) { return fake_fetch()(token, provider); });
  return state;
}

using fake::items;

// Holds a fake check until the test lets it go, with a time-out so that nothing hangs.
class Gate {
 public:
  // The gate stays open for good: later waits return at once and a second open() changes nothing.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // The predicate covers a gate opened before the wait began. After 60 seconds the wait just
  // returns, so the held check goes on and the test's own expectations decide.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// With no arguments given, as in {"check_now"}, the command receives an empty object rather than
// null.
struct Request {
  std::string command;
  json args = json::object();
};

struct Answer {
  bool ok = false;
  json value;         // when ok
  std::string error;  // otherwise
  std::string raw;    // the value's JSON text as it reached the caller, keys in their order
};

// GoogleTest uses this to print answers when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << (a.ok ? "resolved " + a.value.dump() : "rejected \"" + a.error + "\"");
}

// How calls reach the commands: straight into the bridge's dispatch, or from the real page
// through the web view's message handler.
class Road {
 public:
  virtual ~Road() = default;
  virtual AppState& state() = 0;
  // Issues every request at once, in order, then waits for all the answers.
  virtual std::vector<Answer> call_all(const std::vector<Request>& requests) = 0;

  // A road that brings back nothing yields a rejection, so callers can compare the result without
  // first testing for an empty list.
  Answer call(const std::string& command, json args = json::object()) {
    auto answers = call_all({{command, std::move(args)}});
    return answers.empty() ? Answer{false, nullptr, "no answer", {}} : answers.front();
  }
};

// Runs what is already queued on the main context: a finished check leaves a tooltip update
// there that refers to its application, which must still exist when it runs.
void drain_main_context() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Headless and without windows, so a request goes into the bridge's dispatch with no page
// involved. The application shares the road's state object, which is how a test can prepare and
// inspect it directly.
class DispatchRoad : public Road {
 public:
  DispatchRoad() : state_(test_state()) {
    auto built = shell::Builder()
                     .manage(state_)
                     .commands(make_commands())
                     .build(shell::Config{.identity = app_identity(),
                                          .windows = {},
                                          .assets = {},
                                          .default_icon = std::nullopt,
                                          .icon_theme = {},
                                          .headless = true});
    if (!built) throw std::runtime_error(built.error());
    app_ = &test::keep(std::move(built).value());
  }
  // The body runs before the members are destroyed, so queued updates still find the state.
  ~DispatchRoad() override { drain_main_context(); }
  AppState& state() override { return *state_; }

  // Answers in request order; `in_dispatch` tells whether an answer came before its dispatch
  // call returned.
  struct Slots {
    // Guards both vectors. Even writes to different indexes need it for `in_dispatch`, because
    // vector<bool> packs neighbouring elements together.
    std::mutex mutex;
    std::vector<std::optional<Answer>> answers;
    std::vector<bool> in_dispatch;
  };

  // Returns without waiting, so a caller can look at what was answered during the dispatch calls.
  // The responders share ownership of the slots and may still write to them after the caller has
  // given up.
  std::shared_ptr<Slots> issue(const std::vector<Request>& requests) {
    auto slots = std::make_shared<Slots>();
    // Sized before the first dispatch: each responder writes to its own index, which keeps request
    // order whatever the order of arrival.
    slots->answers.resize(requests.size());
    slots->in_dispatch.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // One flag for each request, true until its dispatch call has returned. A responder that
      // runs inside the call reads true and a later one reads false.
      auto dispatching = std::make_shared<std::atomic<bool>>(true);
      shell::Responder responder([slots, i, dispatching](bool ok, std::string payload) {
        Answer answer;
        answer.ok = ok;
        if (ok) {
          answer.value = json::parse(payload);
          // nlohmann::json sorts object keys, so the order of the fields survives only in the
          // text.
          answer.raw = payload;
        } else {
          answer.error = payload;
        }
        {
          std::lock_guard lock(slots->mutex);
          slots->answers[i] = answer;
          slots->in_dispatch[i] = dispatching->load();
        }
        // An answer may come from another thread while the main context sleeps; waking the context
        // lets a waiting loop look at the slots again.
        g_main_context_wakeup(nullptr);
      });
      json request{{"command", requests[i].command}, {"args", requests[i].args}};
      shell::dispatch(*app_, app_->commands(), request.dump(), std::move(responder));
      dispatching->store(false);
    }
    return slots;
  }

  static bool all_answered(Slots& slots) {
    std::lock_guard lock(slots.mutex);
    for (const auto& a : slots.answers) {
      if (!a) return false;
    }
    return true;
  }

  std::vector<Answer> call_all(const std::vector<Request>& requests) override {
    auto slots = issue(requests);
    // A time-out is reported but not fatal here. Missing answers become rejections with the text
    // "-", so the list still has one entry for each request and callers may index it.
    EXPECT_TRUE(spin_until([&] { return all_answered(*slots); })) << "an answer did not come";
    std::lock_guard lock(slots->mutex);
    std::vector<Answer> answers;
    for (const auto& a : slots->answers)
      answers.push_back(a.value_or(Answer{false, nullptr, "-", {}}));
    return answers;
  }

 private:
  std::shared_ptr<AppState> state_;
  shell::App* app_ = nullptr;
};

// Starts the real application with its window and sends each request through the page's invoke
// function, so arguments and answers also cross the JavaScript boundary.
class PageRoad : public Road {
 public:
  PageRoad() : state_(test_state()) {
    auto config = make_config();
    if (!config) throw std::runtime_error(config.error());
    auto built =
        shell::Builder().manage(state_).commands(make_commands()).build(std::move(config).value());
    if (!built) throw std::runtime_error(built.error());
    app_ = &test::keep(std::move(built).value());
    if (auto started = app_->start(); !started) throw std::runtime_error(started.error());
    // The cast gives null for a missing window as well as for one of another kind.
    auto* window = dynamic_cast<shell::WebWindow*>(app_->window(kMain));
    if (!window) throw std::runtime_error("no web window");
    view_ = window->view();
    // The page reads the provider and the token as it starts; let that settle first.
    if (!wait_for_js(view_, "document.readyState === 'complete' && window.__KORVANE__")) {
      throw std::runtime_error("the page did not load");
    }
    // A fixed pause, because the loaded document does not tell when the page's own first calls
    // have been answered.
    korvane::test::spin_for(std::chrono::milliseconds(200));
  }
  ~PageRoad() override { drain_main_context(); }
  AppState& state() override { return *state_; }

  std::vector<Answer> call_all(const std::vector<Request>& requests) override {
    json list = json::array();
    // Each entry is a two-element array such as ["check_now", {}], which the script takes apart
    // again.
    for (const auto& r : requests) list.push_back({r.command, r.args});
    // map() starts the calls in order and Promise.all returns their results in that same order.
    // Each rejection is turned into an ordinary value first; otherwise one failed call would
    // reject the whole group and lose the other answers. The page itself makes the raw text,
    // before the parser here can reorder the keys.
    const std::string script =
        "const calls = " + list.dump() +
        ".map(([command, args]) => window.__KORVANE__.invoke(command, args)"
        ".then((value) => ({ ok: true, value: value ?? null, raw: JSON.stringify(value ?? null) }),"
        " (error) => ({ ok: false, error })));"
        "return await Promise.all(calls);";
    json outcome = js(view_, script);
    std::vector<Answer> answers;
    // If the script gave no list, the empty result becomes "no answer" in call().
    if (!outcome.is_array()) return answers;
    for (const auto& o : outcome) {
      Answer a;
      a.ok = o.value("ok", false);
      if (a.ok) {
        a.value = o.value("value", json());
        a.raw = o.value("raw", "");
      } else if (o.contains("error") && o["error"].is_string()) {
        a.error = o["error"];
      } else {
        // A rejection that is not a string gets a marked text, so it cannot pass for the plain
        // error a test expects.
        a.error = "not a text: " + o.value("error", json()).dump();
      }
      answers.push_back(a);
    }
    return answers;
  }

 private:
  std::shared_ptr<AppState> state_;
  shell::App* app_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

enum class RoadKind { Dispatch, Page };
void PrintTo(RoadKind road, std::ostream* out) {
  *out << (road == RoadKind::Dispatch ? "dispatch" : "page");
}

class Commands : public ::testing::TestWithParam<RoadKind> {
 protected:
  // Lets the shared roads go right after the last test of the suite instead of at static
  // destruction, since their destructors still turn the main context.
  static void TearDownTestSuite() {
    dispatch_road_.reset();
    page_road_.reset();
  }

  void SetUp() override {
    // Tests of one road share an application, so traces of the previous test have to go.
    // remove_all also takes away the regular file that SaveFailuresCarryTheSystemText puts in the
    // directory's place.
    fake_fetch().set(nullptr);
    std::error_code ignored;
    fs::remove_all(DataHome::settings_dir(), ignored);
    // Built only when a test needs it, so a run limited to the dispatch cases never opens a web
    // view.
    if (GetParam() == RoadKind::Page) {
      if (!page_road_) page_road_ = std::make_unique<PageRoad>();
      road_ = page_road_.get();
    } else {
      if (!dispatch_road_) dispatch_road_ = std::make_unique<DispatchRoad>();
      road_ = dispatch_road_.get();
    }
    AppState& s = state();
    s.notifications.set({});
    s.token.set(std::nullopt);
    s.last_check.set(std::nullopt);
    s.provider.set(Provider::GitHub);
    s.unread_count.set(0);
  }

  AppState& state() { return road_->state(); }
  Answer call(const std::string& command, json args = json::object()) {
    return road_->call(command, std::move(args));
  }
  std::vector<Answer> call_all(const std::vector<Request>& requests) {
    return road_->call_all(requests);
  }

  // The expected answers leave `raw` empty, which works because the comparison ignores that field.
  static Answer resolved(json value) { return {true, std::move(value), {}, {}}; }
  static Answer rejected(std::string text) { return {false, nullptr, std::move(text), {}}; }

  Road* road_ = nullptr;
  static inline std::unique_ptr<DispatchRoad> dispatch_road_;
  static inline std::unique_ptr<PageRoad> page_road_;
};

// Looks only at the field that belongs to the outcome: the value of a resolved answer, the text of
// a rejected one.
bool operator==(const Answer& a, const Answer& b) {
  return a.ok == b.ok && (a.ok ? a.value == b.value : a.error == b.error);
}

TEST_P(Commands, AnswerBeforeAnyCheck) {
  EXPECT_EQ(call("get_notifications"), resolved(json::array()));
  EXPECT_EQ(call("get_unread_count"), resolved(0));
  // A value that was never set reaches the caller as null, unlike the empty list and the zero
  // above.
  EXPECT_EQ(call("get_last_check"), resolved(nullptr));
  EXPECT_EQ(call("get_provider"), resolved("github"));
  EXPECT_EQ(call("get_token"), resolved(nullptr));
}

TEST_P(Commands, ReadersReflectTheState) {
  state().notifications.set(items(2));
  state().unread_count.set(2);
  state().last_check.set("2024-05-01T10:00:00Z");
  state().provider.set(Provider::GitLab);
  state().token.set("");

  Answer list = call("get_notifications");
  ASSERT_TRUE(list.ok) << list;
  // Item objects keep their field order on the way to the page.
  EXPECT_EQ(list.raw, to_json(items(2)));
  EXPECT_EQ(call("get_unread_count"), resolved(2));
  EXPECT_EQ(call("get_last_check"), resolved("2024-05-01T10:00:00Z"));
  EXPECT_EQ(call("get_provider"), resolved("gitlab"));
  // An empty token is still a token.
  EXPECT_EQ(call("get_token"), resolved(""));
}

TEST_P(Commands, SaveTokenKeepsTheTextExactly) {
  // Outer spaces and the newline would reveal trimming, the empty text a mix-up with "no token",
  // and the non-ASCII letter a wrong encoding in JSON or in the file.
  for (const std::string token : {"  ghp_spaced \n", "", "t\u00F6ken"}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(call("save_token", {{"token", token}}), resolved(nullptr));
    EXPECT_EQ(call("get_token"), resolved(token));
    EXPECT_EQ(read_file(DataHome::settings_dir() / "token.txt"), token);
  }
}

TEST_P(Commands, SaveProviderAcceptsOnlyTheTwoNames) {
  // Starts from the provider that is not the one SetUp chose, so a fallback to GitHub in the loop
  // below would show.
  EXPECT_EQ(call("save_provider", {{"provider", "gitlab"}}), resolved(nullptr));
  EXPECT_EQ(call("get_provider"), resolved("gitlab"));
  EXPECT_EQ(read_file(DataHome::settings_dir() / "provider.txt"), "gitlab");

  // Near misses in case, trailing space and newline. The text is repeated as it came, so the empty
  // one gives "Unknown provider: " with nothing after the colon.
  for (const std::string text : {"GitLab", "gitlab ", "github\n", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(call("save_provider", {{"provider", text}}), rejected("Unknown provider: " + text));
    EXPECT_EQ(call("get_provider"), resolved("gitlab"));
  }
  EXPECT_EQ(read_file(DataHome::settings_dir() / "provider.txt"), "gitlab");
}

TEST_P(Commands, SaveFailuresCarryTheSystemText) {
  // A regular file where the settings directory must be.
  fs::create_directories(DataHome::settings_dir().parent_path());
  write_file(DataHome::settings_dir(), "");
  state().provider.set(Provider::GitLab);

  // The two commands differ when saving fails: the new token is already in use in memory, while
  // the provider stays what it was.
  EXPECT_EQ(call("save_token", {{"token", "new"}}), rejected("Not a directory"));
  EXPECT_EQ(call("get_token"), resolved("new"));
  EXPECT_EQ(call("save_provider", {{"provider", "github"}}), rejected("Not a directory"));
  EXPECT_EQ(call("get_provider"), resolved("gitlab"));
}

TEST_P(Commands, IllFormedArgumentsAreRejectedByTheBridge) {
  state().token.set("kept");
  // `key` is the argument that the error must name, next to the command, whether it is missing, of
  // the wrong type or spelled with another case.
  struct Case {
    std::string command;
    std::string key;
    json args;
  };
  for (const Case& c : {
           Case{"save_token", "token", json::object()},
           Case{"save_token", "token", {{"token", 42}}},
           Case{"save_token", "token", {{"token", nullptr}}},
           Case{"save_token", "token", {{"Token", "x"}}},
           Case{"save_provider", "provider", {{"provider", json::array({"gitlab"})}}},
           Case{"open_url", "url", {{"url", false}}},
       }) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Answer a = call(c.command, c.args);
    ASSERT_FALSE(a.ok) << a;
    EXPECT_THAT(a.error, HasSubstr(c.command));
    EXPECT_THAT(a.error, HasSubstr(c.key));
  }
  EXPECT_EQ(call("get_token"), resolved("kept"));
  EXPECT_EQ(call("get_provider"), resolved("github"));
  // No directory means that no command got as far as saving.
  EXPECT_FALSE(fs::exists(DataHome::settings_dir()));
}

TEST_P(Commands, NamesMatchExactly) {
  state().token.set("kept");
  fake_fetch().set([](const std::string&, Provider) { return items(1); });
  // Near misses of real names. Each call carries a token argument and a fetch is scripted, so a
  // loose match on save_token would replace "kept" and one on check_now would raise the call
  // count.
  for (const std::string name :
       {"Get_Token", "GET_PROVIDER", "check_Now", "save_token ", "getToken", ""}) {
    SCOPED_TRACE(name);
    Answer a = call(name, {{"token", "x"}});
    ASSERT_FALSE(a.ok) << a;
    // Every text contains the empty string, so the check would prove nothing for the empty name.
    if (!name.empty()) {
      EXPECT_THAT(a.error, HasSubstr(name));
    }
  }
  EXPECT_EQ(call("get_token"), resolved("kept"));
  EXPECT_EQ(fake_fetch().calls(), 0);
}

TEST_P(Commands, CheckNowWithoutTokenChangesNothing) {
  state().notifications.set(items(1));
  state().unread_count.set(1);
  // Three items against the one already stored, so a check that ran after all would change the
  // count.
  fake_fetch().set([](const std::string&, Provider) { return items(3); });

  EXPECT_EQ(call("check_now"), rejected("No access token configured"));
  EXPECT_EQ(fake_fetch().calls(), 0);
  EXPECT_EQ(call("get_unread_count"), resolved(1));
  EXPECT_EQ(call("get_last_check"), resolved(nullptr));
}

TEST_P(Commands, CheckNowStoresAndAnswersTheCount) {
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, Provider>> seen;
  // The handler runs on another thread, hence the lock. It may refer to local variables because
  // call() waits for the answer before they go out of scope.
  fake_fetch().set([&](const std::string& token, Provider provider) {
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(token, provider);
    return items(2);
  });
  ASSERT_EQ(call("save_provider", {{"provider", "gitlab"}}), resolved(nullptr));
  // The empty token is present: the check runs with it.
  ASSERT_EQ(call("save_token", {{"token", ""}}), resolved(nullptr));

  EXPECT_EQ(call("check_now"), resolved(2));
  {
    std::lock_guard lock(seen_mutex);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "");
    EXPECT_EQ(seen[0].second, Provider::GitLab);
  }
  EXPECT_EQ(call("get_unread_count"), resolved(2));
  EXPECT_EQ(call("get_notifications").value, json::parse(to_json(items(2))));
  Answer last = call("get_last_check");
  ASSERT_TRUE(last.ok && last.value.is_string()) << last;
  // Only the form can be tested, as the time is the current one. The expression must match the
  // whole text, so fractions of a second or a numeric offset would fail.
  EXPECT_THAT(last.value.get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
}

TEST_P(Commands, CheckNowPassesTheCheckErrorUnchanged) {
  state().token.set("tok");
  state().unread_count.set(5);
  // The quotes and braces would show if the text were escaped again or wrapped on its way to the
  // caller.
  const std::string error = "GitHub API 401 Unauthorized: {\"message\":\"Bad credentials\"}";
  fake_fetch().set([&](const std::string&, Provider) { return Error{error}; });

  EXPECT_EQ(call("check_now"), rejected(error));
  // A failed check leaves the earlier count in place instead of resetting it to zero.
  EXPECT_EQ(call("get_unread_count"), resolved(5));
  EXPECT_EQ(call("get_last_check"), resolved(nullptr));
}

TEST_P(Commands, BackToBackChecksEachAnswerTheirOwnCount) {
  // The check with token "slow" finishes only after the one with "fast" has, so a mix-up of
  // answers would show.
  auto gate = std::make_shared<Gate>();
  // The "slow" check waits at the gate, the "fast" one opens it and returns one item, and only
  // then can "slow" return its three. The gate is captured by value because the script stays
  // installed after the test body ends.
  fake_fetch().set([gate](const std::string& token, Provider) {
    if (token == "fast") {
      gate->open();
      return items(1);
    }
    gate->wait();
    return items(3);
  });

  // The first check has to keep the token it started with, although the next request replaces it
  // at once. Answers 0 and 2 belong to the saves, 1 and 3 to the checks.
  auto answers = call_all({{"save_token", {{"token", "slow"}}},
                           {"check_now"},
                           {"save_token", {{"token", "fast"}}},
                           {"check_now"}});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1], resolved(3));
  EXPECT_EQ(answers[3], resolved(1));
  EXPECT_EQ(fake_fetch().calls(), 2);

  // Both checks now use "fast" and find the gate open. The call count goes from 2 to 4, so two
  // equal checks at the same time are not merged into one.
  auto again = call_all({{"check_now"}, {"check_now"}});
  EXPECT_EQ(again[0], resolved(1));
  EXPECT_EQ(again[1], resolved(1));
  EXPECT_EQ(fake_fetch().calls(), 4);
}

// Children of this process that have ended and were not collected.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const std::runtime_error&) {
      continue;  // the process ended meanwhile
    }
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last one. From "42 (a) b) Z 7" the scan reads state Z and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // State Z marks a process that has ended but whose parent has not yet waited for it.
    if (state == 'Z' && ppid == ::getpid()) zombies.push_back(std::stoi(name));
  }
  return zombies;
}

// Puts a directory in front of PATH, or makes it the whole PATH, for one test.
class ScopedPath {
 public:
  ScopedPath(const fs::path& dir, bool alone) {
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (old) old_ = old;
    std::string path = dir.string();
    if (!alone && old_) path += ":" + *old_;
    ::setenv("PATH", path.c_str(), 1);
  }
  // A PATH that was not set at all is removed again rather than left empty.
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_P(Commands, OpenUrlHandsTheTextOverAsOneArgument) {
  TempDir bin;
  // The script writes to "argv.part" and then renames it, so once "argv" exists its content is
  // complete.
  const fs::path out = bin.path() / "argv";
  const fs::path marker = bin.path() / "marker";
  // Records the number of arguments on the first line, then the first argument's bytes.
  write_file(bin.path() / "xdg-open",
             "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s' \"$1\"; } > '" + out.string() +
                 ".part' && mv '" + out.string() + ".part' '" + out.string() + "'\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  // In front of the old PATH, not in place of it, because the script itself needs mv.
  ScopedPath path(bin.path(), false);

  // If a shell ever read this text, the semicolon, the $( ) or the backticks would each create the
  // marker file. The blanks, quotes, newline and accented letter show whether the argument is
  // split or altered.
  const std::string text = "https://example.com/a b?q=\"x\"&y='z'; touch " + marker.string() +
                           " $(touch " + marker.string() + ") `touch " + marker.string() +
                           "` | > * ~ \\ \n\u00E9";
  EXPECT_EQ(call("open_url", {{"url", text}}), resolved(nullptr));
  ASSERT_TRUE(spin_until([&] { return fs::exists(out); })) << "the opener did not run";
  // The leading 1 is the argument count: the whole text, blanks included, arrived as one argument.
  EXPECT_EQ(read_file(out), "1\n" + text);
  EXPECT_FALSE(fs::exists(marker));
  // Finished openers are collected while the main context turns.
  EXPECT_TRUE(spin_until([] { return zombie_children().empty(); }));
}

TEST_P(Commands, OpenUrlReportsWhyTheOpenerCouldNotStart) {
  TempDir bin;
  {
    // The directory is still empty and is the whole PATH, so an opener installed on the system
    // cannot be found either.
    ScopedPath path(bin.path(), true);
    EXPECT_EQ(call("open_url", {{"url", "https://example.com"}}),
              rejected("Failed to open URL: No such file or directory"));
  }
  // Present but not executable.
  write_file(bin.path() / "xdg-open", "#!/bin/sh\nexit 0\n");
  // Without an execute bit the file is found but cannot be run, which gives a different system
  // error from a missing one.
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_read | fs::perms::owner_write);
  {
    ScopedPath path(bin.path(), true);
    EXPECT_EQ(call("open_url", {{"url", "https://example.com"}}),
              rejected("Failed to open URL: Permission denied"));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, Commands, ::testing::Values(RoadKind::Dispatch, RoadKind::Page),
                         [](const auto& info) {
                           return info.param == RoadKind::Dispatch ? "Dispatch" : "Page";
                         });

// Only through dispatch can a test see when an answer is given relative to the call.
class DispatchTiming : public ::testing::Test {
 protected:
  // The script is shared by the whole process, so one left by an earlier test is removed here too.
  // The road, in contrast, is this fixture's own.
  void SetUp() override { fake_fetch().set(nullptr); }
  DispatchRoad road_;
};

TEST_F(DispatchTiming, OnlyCheckNowAnswersLater) {
  road_.state().token.set("tok");
  auto gate = std::make_shared<Gate>();
  // However the test ends, the check is let go.
  std::unique_ptr<Gate, void (*)(Gate*)> release(gate.get(), [](Gate* g) { g->open(); });
  // Holds the check open, so its answer cannot arrive before the test has looked at the slots.
  fake_fetch().set([gate](const std::string&, Provider) {
    gate->wait();
    return items(4);
  });

  auto slots = road_.issue({{"get_notifications"},
                            {"get_unread_count"},
                            {"get_last_check"},
                            {"get_provider"},
                            {"get_token"},
                            {"save_provider", {{"provider", "gitlab"}}},
                            {"save_token", {{"token", "tok"}}},
                            {"check_now"}});
  {
    std::lock_guard lock(slots->mutex);
    // Covers all requests but the last, check_now. The main context has not been turned since
    // issue(), and the flags show that these answers were given inside their own dispatch calls.
    for (std::size_t i = 0; i + 1 < slots->answers.size(); ++i) {
      ASSERT_TRUE(slots->answers[i]) << "request " << i;
      EXPECT_TRUE(slots->in_dispatch[i]) << "request " << i;
    }
    // The check is still waiting for the platform, and the main thread is free.
    EXPECT_FALSE(slots->answers.back());
  }
  gate->open();
  ASSERT_TRUE(spin_until([&] { return DispatchRoad::all_answered(*slots); }));
  // Taken only after the wait, because all_answered() and the responders lock the same mutex.
  std::lock_guard lock(slots->mutex);
  EXPECT_EQ(slots->answers.back()->value, json(4));
  EXPECT_FALSE(slots->in_dispatch.back());
}

// The same through the real client and a local HTTPS server: the check whose answer is delayed
// finishes last, yet each call gets the count of its own check.
TEST(CheckNowOverHttps, BackToBackChecksEachAnswerTheirOwnCount) {
  test::FakePlatform server;
  server.start();
  const std::string all = test::read_fixture("github/notifications.json");
  // A single notification cut from the same fixture, so the two addresses give replies of
  // different length.
  const json one = json::array({json::parse(all).at(0)});
  auto decoded = decode_github(all);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  const auto all_count = decoded.value().size();
  // With only one item in the fixture both checks would count 1, and swapped answers would go
  // unnoticed.
  ASSERT_GT(all_count, 1u);

  test::Response slow = test::Response::json(all);
  slow.delay = std::chrono::milliseconds(500);
  server.respond("/slow/notifications", slow);
  server.respond("/fast/notifications", test::Response::json(one.dump()));
  // The token chooses the address: "slow" asks /slow/notifications, whose reply is held back for
  // 500 ms, and "fast" asks /fast/notifications.
  fake_fetch().set([&server](const std::string& token, Provider) {
    return test::fetch_github_waiting(token, server.endpoint("/" + token + "/notifications"));
  });

  DispatchRoad road;
  auto answers = road.call_all({{"save_token", {{"token", "slow"}}},
                                {"check_now"},
                                {"save_token", {{"token", "fast"}}},
                                {"check_now"}});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[1].value, json(all_count)) << answers[1];
  EXPECT_EQ(answers[3].value, json(1)) << answers[3];
  auto requests = server.requests(2);
  // One request for each check: neither was repeated or dropped.
  ASSERT_EQ(requests.size(), 2u);
  // The script refers to the local server, so it is removed before the server is destroyed.
  fake_fetch().set(nullptr);
}

}  // namespace
}  // namespace korvane
