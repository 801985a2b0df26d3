// The notifications panel: refreshing, rendering, escaping, ages and the backend's hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page/page_harness.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::ElementsAre;

// Loads the page with scripted backend commands and checks the unread line and the list of the
// notifications panel. A test scripts check_now and get_notifications before the refresh that uses
// them, then reads the result through the shared JavaScript expressions below. A refresh asks for
// the list after check_now has answered, and scripted answers are handed out in call order, so the
// order inside a script decides which refresh gets which answer. Tests on NotificationsTest
// refresh at start-up, while those on PageTest start in settings and refresh through the hook.
constexpr const char* kEntries =
    "[...document.querySelectorAll('#notification-list .notification-item')]";
constexpr const char* kUnread = "document.getElementById('unread-badge').textContent";
// Reduces the list to one of three shapes with different keys: a message (emoji, text, size), a
// loading line (loading, size) or a number of entries. One comparison therefore checks both the
// state and its content. A size of 1 means the message has replaced the earlier entries and does
// not stand beside them.
constexpr const char* kListState =
    "(() => { const l = document.getElementById('notification-list'); "
    "const e = l.querySelector('.notif-empty'); "
    "if (e) return { emoji: e.querySelector('.emoji').textContent, "
    "text: e.querySelector('p').textContent, size: l.children.length }; "
    "const p = l.querySelector('.loading'); "
    "if (p) return { loading: p.textContent, size: l.children.length }; "
    "return { entries: l.querySelectorAll('.notification-item').length }; })()";

json items(int n) {
  json list = json::array();
  // Starts as an array so that items(0) is [] and not null. The fixed 2020 dates keep these
  // entries far past the relative ages.
  for (int i = 1; i <= n; ++i) {
    const std::string id = std::to_string(i);
    list.push_back(notification(id, "Title " + id, "owner/repo" + id, "https://example.com/" + id,
                                "mention", "2020-01-01T00:00:00Z"));
  }
  return list;
}

// Has the same shape as kEmptyState, so the emoji and the text are what tell a failure from an
// empty list.
json error_state(const std::string& text) {
  return json{{"emoji", "⚠️"}, {"text", text}, {"size", 1}};
}

const json kEmptyState = {{"emoji", "✅"}, {"text", "No unread notifications"}, {"size", 1}};

// The panel is the one shown after start-up when a token is stored.
class NotificationsTest : public PageTest {
 protected:
  // The default answer to get_token is null, which leaves the page in settings. This replaces it
  // before a test body calls run_page.
  NotificationsTest() { commands.answer("get_token", "ghp_secret"); }
};

// The count is what check_now answers and entries is the length of the get_notifications list.
// They are set separately so that a row can make them disagree.
struct UnreadCase {
  const char* name;
  int count;
  int entries;
  const char* line;
};

class UnreadLineTest : public NotificationsTest,
                       public ::testing::WithParamInterface<UnreadCase> {};

TEST_P(UnreadLineTest, FollowsTheCountWhileTheListFollowsTheItems) {
  commands.answer("check_now", GetParam().count);
  commands.answer("get_notifications", items(GetParam().entries));
  run_page([](Page& page) {
    // The list is read straight after this wait, so the test also requires it to be filled by the
    // time the unread line is.
    page.wait_for(std::string(kUnread) + " !== ''");
    EXPECT_EQ(page.js(kUnread), GetParam().line);
    if (GetParam().entries == 0) {
      EXPECT_EQ(page.js(kListState), kEmptyState);
    } else {
      EXPECT_EQ(page.js(kListState), json({{"entries", GetParam().entries}}));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Counts, UnreadLineTest,
                         ::testing::Values(UnreadCase{"none", 0, 0, "All caught up!"},
                                           UnreadCase{"one", 1, 1, "1 unread notification"},
                                           UnreadCase{"two", 2, 2, "2 unread notifications"},
                                           // The empty state goes by the list, not the count.
                                           UnreadCase{"count_without_items", 3, 0,
                                                      "3 unread notifications"}),
                         kCaseName);

TEST_F(NotificationsTest, ShowsRefreshingUntilTheAnswersArrive) {
  // The first answer serves the start-up refresh. The second is held, which freezes the clicked
  // refresh half-way so that its loading state can be read.
  commands.script("check_now", {Answer::value(1), Answer::value(2).held()});
  commands.script("get_notifications", {Answer::value(items(1)), Answer::value(items(2))});
  run_page([](Page& page) {
    page.wait_for(std::string(kUnread) + " === '1 unread notification'");
    page.click("#refresh-notifs-btn");
    // The number is a total since start-up: one call from the first refresh and one from the
    // click.
    page.wait_for_calls("check_now", 2);
    EXPECT_EQ(page.js(kListState), json({{"loading", "Refreshing…"}, {"size", 1}}));
    EXPECT_EQ(page.js(kUnread), "1 unread notification");

    // Returns false when no call is pending. The assertion then leaves the body at once and does
    // not sit out the next wait's time-out.
    ASSERT_TRUE(page.commands().release("check_now"));
    page.wait_for(std::string(kUnread) + " === '2 unread notifications'");
    EXPECT_EQ(page.js(kListState), json({{"entries", 2}}));
  });
}

struct FailureCase {
  const char* name;
  const char* failing;  // the command that rejects
  const char* error;
};

class FailureTest : public NotificationsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ShowsTheErrorAndKeepsTheUnreadLine) {
  const auto& param = GetParam();
  commands.answer("check_now", 2);
  // When the failing command is check_now, this replaces the answer set just above, and the list
  // keeps its default of []. Otherwise check_now goes on answering 2 and the list succeeds once
  // before it fails.
  commands.script(param.failing,
                  {Answer::value(std::string(param.failing) == "check_now" ? json(2) : items(2)),
                   Answer::error(param.error)});
  run_page([&](Page& page) {
    page.wait_for(std::string(kUnread) + " === '2 unread notifications'");
    page.click("#refresh-notifs-btn");
    page.wait_for("document.querySelector('#notification-list .notif-empty')");
    EXPECT_EQ(page.js(kListState), error_state(param.error));
    EXPECT_EQ(page.js(kUnread), "2 unread notifications");
  });
}

// The list_error row shows when the line is written: check_now succeeds with 0 there, yet "All
// caught up!" must not appear, because the list request that follows it fails.
TEST_P(FailureTest, BeforeAnySuccessTheUnreadLineStaysEmpty) {
  commands.reject(GetParam().failing, GetParam().error);
  run_page([](Page& page) {
    page.wait_for("document.querySelector('#notification-list .notif-empty')");
    EXPECT_EQ(page.js(kListState), error_state(GetParam().error));
    EXPECT_EQ(page.js(kUnread), "");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailureTest,
    ::testing::Values(FailureCase{"no_token", "check_now", "No access token configured"},
                      FailureCase{"api_error", "check_now", "GitHub API 401 Unauthorized: {}"},
                      FailureCase{"list_error", "get_notifications", "lost the list"}),
    kCaseName);

TEST_F(NotificationsTest, RendersEachItemInOrderWithItsTypeLabel) {
  commands.answer("check_now", 4);
  commands.answer(
      "get_notifications",
      json::array({
          notification("1", "Review me", "octo/app", "https://github.com/octo/app",
                       "review_requested", "2020-01-01T00:00:00Z"),
          notification("2", "Merge me", "group/project", "https://gitlab.com/group/project",
                       "MergeRequest", "2020-01-01T00:00:00Z"),
          notification("3", "A to-do", "group/other", "https://gitlab.com/group/other", "todo",
                       "2020-01-01T00:00:00Z"),
          notification("4", "Checks", "octo/ci", "https://github.com/octo/ci", "CI_Activity",
                       "2020-01-01T00:00:00Z"),
      }));
  run_page([](Page& page) {
    // Shown, so that the text is laid out as the user reads it.
    ASSERT_TRUE(page.window().show());
    page.wait_for(std::string(kEntries) + ".length === 4");
    // json(4, value) builds an array of four copies, one for each entry. The first notif-meta
    // holds the repository and the second the age.
    EXPECT_EQ(page.js(std::string(kEntries) +
                      ".map((e) => [...e.children].map((c) => c.tagName + '.' + c.className))"),
              json(4, {"DIV.notif-title", "DIV.notif-meta", "DIV.notif-meta", "SPAN.notif-type"}));
    // Rows of three strings stay arrays. With rows of two strings, the JSON library would read the
    // braces as an object of key and value pairs.
    EXPECT_EQ(page.js(std::string(kEntries) + ".map((e) => [e.dataset.url, "
                                              "e.querySelector('.notif-title').textContent, "
                                              "e.querySelector('.notif-meta').textContent])"),
              json({{"https://github.com/octo/app", "Review me", "octo/app"},
                    {"https://gitlab.com/group/project", "Merge me", "group/project"},
                    {"https://gitlab.com/group/other", "A to-do", "group/other"},
                    {"https://github.com/octo/ci", "Checks", "octo/ci"}}));
    // The label is lower case in the document and shown upper case by the style sheet.
    EXPECT_EQ(page.js(std::string(kEntries) + ".map((e) => e.querySelector('.notif-type')"
                                              ".textContent)"),
              json({"review requested", "mergerequest", "todo", "ci activity"}));
    // Unlike textContent, innerText applies the style sheet's text-transform, so it needs the
    // entry to be rendered.
    EXPECT_EQ(page.js(std::string(kEntries) + ".map((e) => e.querySelector('.notif-type')"
                                              ".innerText)"),
              json({"REVIEW REQUESTED", "MERGEREQUEST", "TODO", "CI ACTIVITY"}));

    // Clicks the second entry, so that opening the first entry's link would be noticed. The entry
    // sits one level inside its list item.
    page.click("#notification-list > :nth-child(2) > .notification-item");
    page.wait_for_calls("open_url", 1);
    EXPECT_THAT(page.commands().args_of("open_url"),
                ElementsAre(json{{"url", "https://gitlab.com/group/project"}}));
  });
}

// The quotes in the link and the id would end an attribute value if they were put into markup
// unescaped, and the tags would become elements. The attribute names and element counts below
// would show either one.
TEST_F(NotificationsTest, BackendTextsAreShownLiterally) {
  const std::string title = "<b>Bold</b> & <i>more</i>";
  const std::string repo = "a&b/<script>alert(1)</script>";
  const std::string type = "<img src=x onerror=alert(1)>";
  const std::string link = "https://example.com/x\" onclick=\"alert(1)&y=<z>";
  const std::string failure = "<b>HTTP error:</b> \"quoted\" & <em>more</em>";
  const std::string id = "1\" onfocus=\"alert(1)";
  commands.answer("check_now", 1);
  commands.script("get_notifications", {Answer::value(json::array({notification(
                                            id, title, repo, link, type, "2020-01-01T00:00:00Z")})),
                                        Answer::error(failure)});
  run_page([&](Page& page) {
    page.wait_for(std::string(kEntries) + ".length === 1");
    EXPECT_EQ(page.text(".notif-title"), title);
    EXPECT_EQ(page.text(".notif-meta"), repo);
    // This type has no capitals or underscores, so the label's lower-casing and spacing leave it
    // unchanged.
    EXPECT_EQ(page.text(".notif-type"), "<img src=x onerror=alert(1)>");
    EXPECT_EQ(page.js("document.querySelector('.notification-item').getAttribute('data-url')"),
              link);
    EXPECT_EQ(page.js("document.querySelector('.notification-item').getAttribute('data-id')"), id);
    EXPECT_EQ(page.js("[...document.querySelector('.notification-item').attributes]"
                      ".map((a) => a.name)"),
              json({"class", "data-id", "data-url", "role", "tabindex"}));
    // The entry, its list item and its four lines.
    EXPECT_EQ(page.js("document.querySelectorAll('#notification-list *').length"), 6);

    page.click(".notification-item");
    page.wait_for_calls("open_url", 1);
    EXPECT_THAT(page.commands().args_of("open_url"), ElementsAre(json{{"url", link}}));

    page.click("#refresh-notifs-btn");
    page.wait_for("document.querySelector('#notification-list .notif-empty')");
    EXPECT_EQ(page.js(kListState), error_state(failure));
    // The message box, its emoji and its paragraph. A tag parsed from the error text would raise
    // the count.
    EXPECT_EQ(page.js("document.querySelectorAll('#notification-list *').length"), 3);
  });
}

TEST_F(NotificationsTest, AnEntryWithoutALinkDoesNothingWhenClicked) {
  commands.answer("check_now", 2);
  commands.answer(
      "get_notifications",
      json::array({notification("1", "No project", "", "", "todo", "2020-01-01T00:00:00Z"),
                   notification("2", "Project", "g/p", "https://gitlab.com/g/p", "todo",
                                "2020-01-01T00:00:00Z")}));
  run_page([](Page& page) {
    page.wait_for(std::string(kEntries) + ".length === 2");
    page.click("#notification-list > :nth-child(1) > .notification-item");
    // The entry with a link is clicked second, so its call gives the test something to wait for.
    // After settle(), a call caused by the first click would have been recorded too.
    page.click("#notification-list > :nth-child(2) > .notification-item");
    page.wait_for_calls("open_url", 1);
    page.settle();
    EXPECT_THAT(page.commands().args_of("open_url"),
                ElementsAre(json{{"url", "https://gitlab.com/g/p"}}));
  });
}

struct AgeCase {
  std::chrono::milliseconds before_now;  // negative: in the future
  const char* shown;                     // nullptr: the locale's date
  // Writes the stamp with three digits of milliseconds; otherwise it is cut to the whole second.
  bool with_millis = false;
};

TEST_F(NotificationsTest, AgesFollowTheMinuteHourAndDayBoundaries) {
  using std::chrono::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Ages round down: 23 h 59 min is still 23h, and 6 days 23 hours is still 6d. Entries only grow
  // older between reading the clock and rendering, so a row exactly on a boundary stays past it.
  // The rows below a boundary leave at least 30 seconds to spare.
  const std::vector<AgeCase> cases = {
      {seconds(30), "just now", true},
      {minutes(1), "1m ago"},
      {minutes(59), "59m ago"},
      {minutes(60), "1h ago"},
      {hours(23) + minutes(59), "23h ago", true},
      {hours(24), "1d ago"},
      {days(6) + hours(23), "6d ago"},
      {days(7), nullptr},
      {days(400), nullptr},
      {-minutes(5), "just now"},
  };
  run_page([&](Page& page) {
    page.wait_for(std::string(kUnread) + " !== ''");
    // Time stamps relative to the page's own clock, rendered by the next refresh.
    const double now = page.now_ms();
    json list = json::array();
    std::vector<std::string> stamps;
    for (const auto& c : cases) {
      // iso_time adds its offset, so the age is negated: 60 minutes becomes -3600000 ms, and the
      // row of -5 minutes lands 300000 ms in the future.
      stamps.push_back(iso_time(now, -c.before_now, c.with_millis));
      list.push_back(notification("id", "t", "r", "u", "mention", stamps.back()));
    }
    // Has no row in the table, so it must stay last: the loop below matches ages to cases by
    // index, and the final check reads ages.back().
    list.push_back(notification("id", "t", "r", "u", "mention", "not a time"));
    // Replaces the answers while the page is running, which has to happen before the click that
    // asks for them.
    page.commands().answer("check_now", static_cast<int>(list.size()));
    page.commands().answer("get_notifications", list);
    page.click("#refresh-notifs-btn");
    page.wait_for(std::string(kEntries) + ".length === " + std::to_string(list.size()));

    const json ages = page.js(std::string(kEntries) +
                              ".map((e) => e.querySelectorAll('.notif-meta')[1].textContent)");
    ASSERT_EQ(ages.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(stamps[i]);
      if (cases[i].shown) {
        EXPECT_EQ(ages[i], cases[i].shown);
      } else {
        // The page formats the expected date itself, so the test does not depend on the machine's
        // locale or time zone.
        EXPECT_EQ(ages[i], page.js("new Date(" + js_string(stamps[i]) + ").toLocaleDateString()"));
        EXPECT_THAT(ages[i].get<std::string>(), ::testing::Not(::testing::HasSubstr(":")));
        // Two invalid dates would compare equal above. Requiring a digit rules out "Invalid Date".
        EXPECT_THAT(ages[i].get<std::string>(), ::testing::ContainsRegex("[0-9]"));
      }
    }
    EXPECT_EQ(ages.back(), "Invalid Date");
  });
}

struct OverlapCase {
  const char* name;
  Answer last_check;  // the answer of the refresh that finishes last
  json unread;
  json list;
};

// Built on PageTest because no token is stored there: start-up makes no refresh, and the two hook
// calls take the scripted answers from the first one on.
class OverlapTest : public PageTest, public ::testing::WithParamInterface<OverlapCase> {};

// Two refreshes started by the hook while settings is shown; the first one finishes last.
TEST_P(OverlapTest, TheRefreshThatFinishesLastDecides) {
  // The first refresh is held at check_now, so the second is the first to ask for the list and
  // gets items(2). Once released, the first refresh gets items(1) if its check succeeds, or shows
  // its error without asking. The parameter is const and held() needs a temporary, hence the copy.
  commands.script("check_now", {Answer(GetParam().last_check).held(), Answer::value(2)});
  commands.script("get_notifications", {Answer::value(items(2)), Answer::value(items(1))});
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.run_hook();
    page.run_hook();
    page.wait_for(std::string(kUnread) + " === '2 unread notifications'");
    EXPECT_EQ(page.js(kListState), json({{"entries", 2}}));

    ASSERT_TRUE(page.commands().release("check_now"));
    // An error state has no entries key, and undefined !== 2 is true, so this one condition ends
    // the wait for both outcomes.
    page.wait_for(std::string(kListState) + ".entries !== 2");
    EXPECT_EQ(page.js(kListState), GetParam().list);
    EXPECT_EQ(page.js(kUnread), GetParam().unread);
    EXPECT_EQ(page.shown_panel(), "settings");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, OverlapTest,
    ::testing::Values(OverlapCase{"success", Answer::value(1), "1 unread notification",
                                  json({{"entries", 1}})},
                      OverlapCase{"failure", Answer::error("timed out"), "2 unread notifications",
                                  error_state("timed out")}),
    kCaseName);

TEST_F(PageTest, TheHookRefillsTheHiddenListWhileSettingsStaysShown) {
  commands.answer("check_now", 3);
  commands.answer("get_notifications", items(3));
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.settle();
    // Settling first makes this exact: start-up without a token has asked for neither the count
    // nor the list. The sentinel that settle() sends is not in the command table and so is not
    // recorded.
    EXPECT_THAT(page.commands().names(), ElementsAre("get_provider", "get_token"));

    page.run_hook();
    page.wait_for(std::string(kEntries) + ".length === 3");
    EXPECT_EQ(page.js(kUnread), "3 unread notifications");
    EXPECT_EQ(page.shown_panel(), "settings");
    page.settle();
    EXPECT_THAT(page.commands().names(),
                ElementsAre("get_provider", "get_token", "check_now", "get_notifications"));
  });
}

TEST_F(NotificationsTest, ALongListScrollsInsideItsBoxAndLongTextsWrap) {
  json list = items(15);
  // A run of 200 letters has no space to break at, so it would widen the box unless the style
  // sheet allows breaks inside words.
  list[0]["title"] = std::string(200, 'W');
  list[1]["repo"] = "group/" + std::string(150, 'r');
  commands.answer("check_now", 15);
  commands.answer("get_notifications", list);
  run_page([](Page& page) {
    ASSERT_TRUE(page.window().show());
    page.wait_for(std::string(kEntries) + ".length === 15");
    // Measures the layout, which is why the window is shown first. The box must scroll vertically
    // but not sideways, and the document itself must still fit the window's height.
    const json box = page.js(
        "(() => { const l = document.getElementById('notification-list'); return { "
        "height: l.clientHeight, scrolls: l.scrollHeight > l.clientHeight, "
        "overflows: l.scrollWidth > l.clientWidth, "
        "page: document.documentElement.scrollHeight <= window.innerHeight }; })()");
    EXPECT_EQ(box["height"], 400);
    EXPECT_EQ(box["scrolls"], true);
    EXPECT_EQ(box["overflows"], false);
    EXPECT_EQ(box["page"], true);
  });
}

}  // namespace
}  // namespace korvane::page_test
