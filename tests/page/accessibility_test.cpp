// The page as assistive technology and a standard checker see it: axe-core's WCAG A/AA rules run
// inside the engine on both panels in their states, and the colours of the high-contrast look
// measured on the rendered page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "page/contrast.hpp"
#include "page/page_harness.hpp"
#include "support/fixtures.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;

// Both the skip check and the loading step take the path from here, so they look at the same file.
std::filesystem::path axe_script() {
  return test::source_dir() / "build/npm/node_modules/axe-core/axe.min.js";
}

// The default look's colours are the page's design; these are the findings they cause. (Its
// 1.51:1 borders are the third known finding, which axe-core's rules do not measure.)
const std::set<std::pair<std::string, std::string>> kDesignFindings = {
    {"color-contrast", "#save-token-btn"},
    {"color-contrast", "#show-notifications-btn"},
    {"link-in-text-block", "#token-link"},
};

// One element that breaks one rule in one state. A rule broken by three elements gives three
// findings, and the same fault seen in two states gives two.
struct Finding {
  std::string state;
  std::string rule;
  std::string target;
  std::string summary;
};

// GoogleTest uses this to print the elements of a list that should have been empty, so a failure
// names the state, rule and element.
std::ostream& operator<<(std::ostream& os, const Finding& f) {
  return os << "\n  [" << f.state << "] " << f.rule << " at " << f.target << ": " << f.summary;
}

// Each look runs the whole walk through the states, with different verdicts on the known design
// findings.
struct LookCase {
  const char* name;
  bool more_contrast;
};

class AxeTest : public PageTest, public ::testing::WithParamInterface<LookCase> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the package reports
    // a skip with the reason instead of a failure to load.
    if (!std::filesystem::exists(axe_script())) {
      GTEST_SKIP() << "axe-core is not installed at " << axe_script()
                   << ": scripts/npm_deps.sh installs it (scripts/test.sh runs it)";
    }
  }

  // Runs the WCAG 2.x A and AA rules on the page as it is now.
  static std::vector<Finding> check(Page& page, const std::string& state) {
    // axe groups its violations by rule, with the offending elements as nodes; flatMap turns that
    // into one record per element. A node's target is a list of selectors, joined here into the
    // single string that kDesignFindings is compared with.
    auto run = page.eval_async(R"JS(
      const result = await axe.run(document, {
        runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
        resultTypes: ["violations"],
      });
      return result.violations.flatMap((v) => v.nodes.map((n) => ({
        rule: v.id, target: n.target.join(" "), summary: n.failureSummary ?? "" })));
    )JS");
    // A failed run comes back as a finding of its own. Its rule name matches no known design
    // finding, so it lands among the unexpected ones and fails the test in either look, where an
    // empty list would pass as a clean page.
    if (!run) return {{state, "axe did not run", "", run.error()}};
    std::vector<Finding> found;
    for (const auto& v : run.value()) {
      found.push_back({state, v.value("rule", ""), v.value("target", ""), v.value("summary", "")});
    }
    return found;
  }
};

TEST_P(AxeTest, BothPanelsPassWcagAAInEveryState) {
  const auto& param = GetParam();
  // The four check_now answers line up with the four notification states below: 2 for the list,
  // the error, 0 for the empty list, and a held answer that keeps the page refreshing. There are
  // two get_notifications answers, for the list and the empty state, so adding or reordering a
  // state means changing these scripts too.
  commands.script("check_now", {Answer::value(2), Answer::error("No access token configured"),
                                Answer::value(0), Answer::value(1).held()});
  commands.script(
      "get_notifications",
      {Answer::value(json::array(
           {notification("1", "Review me", "octo/app", "https://github.com/octo/app",
                         "review_requested", "2020-01-01T00:00:00Z"),
            notification("2", "A group to-do", "", "", "todo", "2020-01-01T00:00:00Z")})),
       Answer::value(json::array())});
  std::vector<Finding> unexpected;
  std::set<std::pair<std::string, std::string>> design_seen;
  run_page([&](Page& page) {
    ASSERT_TRUE(page.window().show());
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    if (param.more_contrast) {
      ASSERT_TRUE(ask_for_more_contrast(page));
    }
    const std::string script = test::read_file(axe_script());
    // The line break before the return matters: if the script ended in a line comment, the return
    // would otherwise become part of it. Asking for the type of axe proves that the name the later
    // runs rely on exists.
    auto loaded = page.eval("(() => { " + script + "\n; return typeof axe; })()");
    ASSERT_TRUE(loaded && loaded.value() == "object") << "axe-core did not load";

    // Each step brings the page into a state; the states follow from the scripted answers.
    const std::vector<std::pair<std::string, std::function<void()>>> states = {
        {"settings, empty", [] {}},
        {"settings, error status",
         [&] {
           // The token field is still empty here, which is what brings up the error status.
           page.click("#save-token-btn");
           page.wait_for("document.getElementById('settings-status').textContent !== ''");
         }},
        {"settings, success status",
         [&] {
           // The wait looks at the class, not the text, because the previous step already left
           // text in the status.
           page.set_value("#token-input", "ghp_x");
           page.click("#save-token-btn");
           page.wait_for(
               "document.getElementById('settings-status').className.includes('success')");
         }},
        {"notifications, list",
         [&] {
           page.click("#show-notifications-btn");
           page.wait_for("document.querySelectorAll('.notification-item').length === 2");
         }},
        {"notifications, error",
         [&] {
           // Takes the scripted error. The alert role tells this message from the plain empty one
           // in the next state.
           page.click("#refresh-notifs-btn");
           page.wait_for("document.querySelector('#notification-list [role=alert]')");
         }},
        {"notifications, empty",
         [&] {
           // The :not([role]) keeps an alert left over from the previous step from ending the wait
           // too soon.
           page.click("#refresh-notifs-btn");
           page.wait_for("document.querySelector('#notification-list .notif-empty:not([role])')");
         }},
        {"notifications, refreshing",
         [&] {
           // The answer to this check is held, so the busy state stays put while axe examines it.
           // It comes last because the page does not leave it by itself.
           page.click("#refresh-notifs-btn");
           page.wait_for("document.querySelector('#notification-list[aria-busy=true] .loading')");
         }},
    };
    // The states build on one another, each starting from the page the one before left behind, so
    // they cannot be shuffled or run singly.
    for (const auto& [state, enter] : states) {
      enter();
      for (auto& finding : check(page, state)) {
        const std::pair<std::string, std::string> key{finding.rule, finding.target};
        // In the default look a known finding is noted and forgiven; with more contrast the same
        // finding is unexpected. For example, color-contrast at #save-token-btn passes in the
        // first look however many states report it, since the set keeps it once, and fails in the
        // second.
        if (!param.more_contrast && kDesignFindings.count(key)) {
          design_seen.insert(key);
        } else {
          unexpected.push_back(std::move(finding));
        }
      }
    }
  });
  EXPECT_THAT(unexpected, ::testing::IsEmpty());
  // The checker sees colours at all: the default look's known findings are reported.
  if (!param.more_contrast) {
    // Equality works in both directions: a known finding that no longer appears fails here, so the
    // list has to shrink when the design improves.
    EXPECT_EQ(design_seen, kDesignFindings);
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, AxeTest,
                         ::testing::Values(LookCase{"Default", false},
                                           LookCase{"MoreContrast", true}),
                         kCaseName);

// WCAG's contrast ratio of two colours, in the page: each pair is measured on the rendered
// elements, against the colour actually behind them (the nearest ancestor with a background).
constexpr const char* kContrastHelpers = R"JS(
  const rgb = (text) => text.match(/[\d.]+/g).slice(0, 4).map(Number);
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(rgb(a)), luminance(rgb(b))].sort((p, q) => q - p);
    return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
  };
  const behind = (e) => {
    for (; e; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      if (rgb(c)[3] !== 0 || rgb(c).length === 3) return c;
    }
    return getComputedStyle(document.body).backgroundColor;
  };
  const el = (selector) => document.querySelector(selector);
  const style = (selector) => getComputedStyle(el(selector));
)JS";

// One measurement: a label for failure messages, the script that yields the ratio, and the lowest
// ratio accepted. Black on white gives (1 + 0.05) / (0 + 0.05) = 21, two equal colours give 1.
struct Pair {
  const char* what;
  const char* expression;  // a ratio, computed with the helpers above
  double at_least;
};

// Text 4.5:1; borders and the focus ring 3:1.
const std::vector<Pair> kSettingsPairs = {
    {"heading", "ratio(style('h2').color, behind(el('h2')))", 4.5},
    {"label", "ratio(style('label').color, behind(el('label')))", 4.5},
    {"token field text", "ratio(style('#token-input').color, behind(el('#token-input')))", 4.5},
    {"hint", "ratio(style('#token-hint').color, behind(el('#token-hint')))", 4.5},
    {"hint link", "ratio(style('#token-link').color, behind(el('#token-link')))", 4.5},
    {"Save Token", "ratio(style('#save-token-btn').color, behind(el('#save-token-btn')))", 4.5},
    {"Test Connection", "ratio(style('#test-token-btn').color, behind(el('#test-token-btn')))",
     4.5},
    {"Show Notifications",
     "ratio(style('#show-notifications-btn').color, behind(el('#show-notifications-btn')))", 4.5},
    {"success status", "ratio(style('#settings-status').color, behind(el('#settings-status')))",
     4.5},
    {"field border", "ratio(style('#token-input').borderTopColor, behind(el('.form-group')))", 3},
    {"button border", "ratio(style('#test-token-btn').borderTopColor, behind(el('.form-actions')))",
     3},
    {"blue button border",
     "ratio(style('#save-token-btn').borderTopColor, behind(el('.form-actions')))", 3},
    {"separator", "ratio(style('hr').borderTopColor, behind(el('hr')))", 3},
};

// The ring around a focused button stands off it by a gap of page colour: the ring is seen
// against the page, the gap against the button.
const std::vector<Pair> kRingPairs = {
    {"focus ring against the page",
     "ratio(style('#save-token-btn').outlineColor, behind(el('.form-actions')))", 3},
    {"focus ring's gap against the blue button",
     "parseFloat(style('#save-token-btn').outlineOffset) >= 2 ? "
     "ratio(behind(el('.form-actions')), style('#save-token-btn').backgroundColor) : 0",
     3},
};

// These selectors need a rendered entry. On an empty list getComputedStyle would be given null and
// throw, which ends the measuring with an error instead of a ratio.
const std::vector<Pair> kNotificationPairs = {
    {"heading",
     "ratio(style('#notifications-panel h2').color, behind(el('#notifications-panel h2')))", 4.5},
    {"Refresh", "ratio(style('#refresh-notifs-btn').color, behind(el('#refresh-notifs-btn')))",
     4.5},
    {"unread line", "ratio(style('#unread-badge').color, behind(el('#unread-badge')))", 4.5},
    {"entry title", "ratio(style('.notif-title').color, behind(el('.notif-title')))", 4.5},
    {"entry meta", "ratio(style('.notif-meta').color, behind(el('.notif-meta')))", 4.5},
    {"type label", "ratio(style('.notif-type').color, behind(el('.notif-type')))", 4.5},
    {"entry border",
     "ratio(style('.notification-item').borderTopColor, behind(el('#notification-list')))", 3},
    {"focus ring in an entry",
     "ratio(style('.notification-item').outlineColor, behind(el('.notification-item')))", 3},
};

using ContrastTest = PageTest;

// Pins the default look first, then switches the same page to more contrast and measures it state
// by state. The order matters, since the default values can no longer be read after the switch.
TEST_F(ContrastTest, MoreContrastMeetsWcagAAAndTheDefaultLookStays) {
  commands.answer("check_now", 1);
  commands.answer(
      "get_notifications",
      json::array({notification("1", "Review me", "octo/app", "https://github.com/octo/app",
                                "review_requested", "2020-01-01T00:00:00Z")}));
  run_page([&](Page& page) {
    ASSERT_TRUE(page.window().show());
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    // Unasked, the page keeps its design.
    EXPECT_EQ(page.js("matchMedia('(prefers-contrast: more)').matches"), false);
    EXPECT_EQ(page.style("#save-token-btn", "background-color"), "rgb(76, 154, 255)");
    EXPECT_EQ(page.style("#token-link", "text-decoration-line"), "none");
    EXPECT_EQ(page.style("#token-input", "border-top-color"), "rgb(55, 58, 64)");

    // A pair that cannot be evaluated ends this call to measure, while a ratio that is too low is
    // recorded and the remaining pairs are still checked. The assertions leave just the lambda, so
    // the steps after it go on.
    auto measure = [&](const std::vector<Pair>& pairs) {
      // A colour read while a transition runs is neither the old nor the new one.
      ASSERT_TRUE(page.wait_for("document.getAnimations().length === 0"));
      for (const auto& pair : pairs) {
        // The helpers are put in front of every expression, and the return makes its value the
        // result of the evaluation.
        auto ratio =
            page.eval_async(std::string(kContrastHelpers) + "return " + pair.expression + ";");
        ASSERT_TRUE(ratio) << pair.what << ": " << ratio.error();
        EXPECT_GE(ratio.value().get<double>(), pair.at_least) << pair.what;
      }
    };
    // The focus ring is new to both looks.
    ASSERT_TRUE(tab_focus(page, "#token-link", "#save-token-btn"));
    // Only the ring is measured in the default look. The settings pairs would not hold there, as
    // the colour of the save button is one of its known findings.
    measure(kRingPairs);

    ASSERT_TRUE(ask_for_more_contrast(page));
    // Saving a token fills the status line with a success message, which kSettingsPairs measures
    // along with the rest of the panel.
    page.set_value("#token-input", "ghp_x");
    page.click("#save-token-btn");
    page.wait_for("document.getElementById('settings-status').className.includes('success')");
    measure(kSettingsPairs);
    // Typing and clicking came in between, so the focus is put back on the button before its ring
    // is measured again.
    ASSERT_TRUE(tab_focus(page, "#token-link", "#save-token-btn"));
    measure(kRingPairs);
    // The link is told apart from its sentence by more than colour.
    EXPECT_EQ(page.style("#token-link", "text-decoration-line"), "underline");

    // The status line shows one message at a time, so the error colour needs a failing check and a
    // measurement of its own.
    page.commands().reject("check_now", "No access token configured");
    page.click("#test-token-btn");
    page.wait_for("document.getElementById('settings-status').className.includes('error')");
    measure({{"error status",
              "ratio(style('#settings-status').color, behind(el('#settings-status')))", 4.5}});

    // Replaces the rejection set above, so that the notifications panel opens with its entry
    // instead of an error.
    page.commands().answer("check_now", 1);
    page.click("#show-notifications-btn");
    page.wait_for("document.querySelectorAll('.notification-item').length === 1");
    ASSERT_TRUE(tab_focus(page, "#settings-btn", ".notification-item"));
    // An element has a computed outline colour even when no outline is drawn, so the ratio alone
    // would not prove that there is a ring; the style does.
    EXPECT_EQ(page.style(".notification-item", "outline-style"), "solid");
    measure(kNotificationPairs);
  });
}

}  // namespace
}  // namespace korvane::page_test
