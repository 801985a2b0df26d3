// The settings panel: saving the platform and token, testing the connection, the token hint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page/page_harness.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::ElementsAre;

constexpr const char* kGreen = "rgb(81, 207, 102)";
constexpr const char* kRed = "rgb(255, 107, 107)";

// First run: the settings panel is shown with an empty field and the start-up calls are done.
class SettingsTest : public PageTest {
 protected:
  static void ready(Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.settle();
    ASSERT_THAT(page.commands().names(), ElementsAre("get_provider", "get_token"));
  }

  // The calls made after start-up.
  static std::vector<std::string> later_calls(Page& page) {
    auto names = page.commands().names();
    return {names.begin() + 2, names.end()};
  }

  static json status(Page& page) {
    return page.js(
        "(({ textContent, className }) => ({ text: textContent, look: className }))"
        "(document.getElementById('settings-status'))");
  }

  static void wait_status(Page& page, const std::string& text) {
    page.wait_for("document.getElementById('settings-status').textContent === " + js_string(text));
  }
};

struct BlankCase {
  const char* name;
  const char* field;
  const char* button;
  const char* message;
};

class BlankFieldTest : public SettingsTest, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(BlankFieldTest, ComplainsInRedAndCallsNothing) {
  run_page([](Page& page) {
    ready(page);
    page.set_value("#token-input", GetParam().field);
    page.click(GetParam().button);
    wait_status(page, GetParam().message);
    EXPECT_EQ(status(page), json({{"text", GetParam().message}, {"look", "status-msg error"}}));
    EXPECT_EQ(page.style("#settings-status", "color"), kRed);
    page.settle();
    EXPECT_THAT(later_calls(page), ElementsAre());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BlankFieldTest,
    ::testing::Values(
        BlankCase{"save_empty", "", "#save-token-btn", "Please enter a token"},
        BlankCase{"save_spaces", "   ", "#save-token-btn", "Please enter a token"},
        BlankCase{"save_white_space", " \t\n ", "#save-token-btn", "Please enter a token"},
        BlankCase{"test_empty", "", "#test-token-btn", "Please enter a token first"},
        BlankCase{"test_spaces", "   ", "#test-token-btn", "Please enter a token first"}),
    kCaseName);

struct SaveCase {
  const char* name;
  const char* platform;  // selected before saving
  const char* typed;
  const char* saved;
  const char* shown;
};

class SaveTokenTest : public SettingsTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveTokenTest, SavesThePlatformThenTheTrimmedToken) {
  const auto& param = GetParam();
  run_page([&](Page& page) {
    ready(page);
    page.select_provider(param.platform);
    page.set_value("#token-input", param.typed);
    page.click("#save-token-btn");
    wait_status(page, param.shown);
    EXPECT_EQ(status(page), json({{"text", param.shown}, {"look", "status-msg success"}}));
    EXPECT_EQ(page.style("#settings-status", "color"), kGreen);
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), param.typed);
    page.settle();
    EXPECT_THAT(later_calls(page), ElementsAre("save_provider", "save_token"));
    EXPECT_THAT(page.commands().args_of("save_provider"),
                ElementsAre(json{{"provider", param.platform}}));
    EXPECT_THAT(page.commands().args_of("save_token"), ElementsAre(json{{"token", param.saved}}));
  });
}

INSTANTIATE_TEST_SUITE_P(Tokens, SaveTokenTest,
                         ::testing::Values(SaveCase{"github", "github", "ghp_abc123", "ghp_abc123",
                                                    "Token saved ✓ Connected to GitHub"},
                                           SaveCase{"gitlab", "gitlab", "glpat-xyz", "glpat-xyz",
                                                    "Token saved ✓ Connected to GitLab"},
                                           SaveCase{"spaced", "gitlab", "  glpat-xyz \t",
                                                    "glpat-xyz",
                                                    "Token saved ✓ Connected to GitLab"},
                                           SaveCase{"inner_space", "github", " a b ", "a b",
                                                    "Token saved ✓ Connected to GitHub"}),
                         kCaseName);

TEST_F(SettingsTest, TheTokenIsSavedOnlyOnceThePlatformIsSaved) {
  commands.script("save_provider", {Answer::value(nullptr).held()});
  run_page([](Page& page) {
    ready(page);
    page.set_value("#token-input", "ghp_abc");
    page.click("#save-token-btn");
    page.wait_for_calls("save_provider", 1);
    page.settle();
    EXPECT_THAT(later_calls(page), ElementsAre("save_provider"));
    EXPECT_EQ(page.text("#settings-status"), "");

    ASSERT_TRUE(page.commands().release("save_provider"));
    wait_status(page, "Token saved ✓ Connected to GitHub");
    EXPECT_THAT(later_calls(page), ElementsAre("save_provider", "save_token"));
  });
}

TEST_F(SettingsTest, AFailedPlatformSaveStillSavesTheToken) {
  commands.reject("save_provider", "Permission denied");
  run_page([](Page& page) {
    ready(page);
    page.select_provider("gitlab");
    page.set_value("#token-input", "glpat-xyz");
    page.click("#save-token-btn");
    wait_status(page, "Token saved ✓ Connected to GitLab");
    page.settle();
    EXPECT_THAT(later_calls(page), ElementsAre("save_provider", "save_token"));
  });
}

TEST_F(SettingsTest, AFailedTokenSaveShowsTheErrorText) {
  commands.reject("save_token", "No space left on device");
  run_page([](Page& page) {
    ready(page);
    page.set_value("#token-input", "ghp_abc");
    page.click("#save-token-btn");
    wait_status(page, "Error: No space left on device");
    EXPECT_EQ(status(page),
              json({{"text", "Error: No space left on device"}, {"look", "status-msg error"}}));
    EXPECT_EQ(page.style("#settings-status", "color"), kRed);
  });
}

struct ConnectionCase {
  const char* name;
  Answer answer;
  const char* shown;
  const char* look;
};

class TestConnectionTest : public SettingsTest,
                           public ::testing::WithParamInterface<ConnectionCase> {};

// The check uses what the backend has stored, not the typed text or the unsaved selection.
TEST_P(TestConnectionTest, ReportsTheCheckOfTheStoredSettings) {
  commands.script("check_now", {GetParam().answer});
  run_page([](Page& page) {
    ready(page);
    page.select_provider("gitlab");
    page.set_value("#token-input", "  typed-but-not-saved ");
    page.click("#test-token-btn");
    wait_status(page, GetParam().shown);
    EXPECT_EQ(status(page), json({{"text", GetParam().shown}, {"look", GetParam().look}}));
    page.settle();
    EXPECT_THAT(later_calls(page), ElementsAre("check_now"));
    EXPECT_THAT(page.commands().args_of("check_now"), ElementsAre(json::object()));
    // The list is not refreshed by a test.
    EXPECT_EQ(page.text("#notification-list .loading"), "Checking for notifications…");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TestConnectionTest,
    ::testing::Values(
        ConnectionCase{"none", Answer::value(0), "Connection OK! No unread notifications.",
                       "status-msg success"},
        ConnectionCase{"one", Answer::value(1), "Connection OK! 1 unread notification(s).",
                       "status-msg success"},
        ConnectionCase{"many", Answer::value(20), "Connection OK! 20 unread notification(s).",
                       "status-msg success"},
        ConnectionCase{"no_token", Answer::error("No access token configured"),
                       "Error: No access token configured", "status-msg error"},
        ConnectionCase{"api", Answer::error("GitLab API 401 Unauthorized: {\"message\":\"401\"}"),
                       "Error: GitLab API 401 Unauthorized: {\"message\":\"401\"}",
                       "status-msg error"}),
    kCaseName);

// Buttons stay enabled while a call is pending; whichever operation ends last writes the status.
TEST_F(SettingsTest, OverlappingOperationsEachWriteTheStatusWhenTheyEnd) {
  commands.script("save_token", {Answer::value(nullptr).held()});
  commands.answer("check_now", 0);
  run_page([](Page& page) {
    ready(page);
    page.set_value("#token-input", "ghp_abc");
    page.click("#save-token-btn");
    page.wait_for_calls("save_token", 1);
    EXPECT_EQ(page.js("[...document.querySelectorAll('button')].some((b) => b.disabled)"), false);

    page.click("#test-token-btn");
    wait_status(page, "Connection OK! No unread notifications.");
    ASSERT_TRUE(page.commands().release("save_token"));
    wait_status(page, "Token saved ✓ Connected to GitHub");
  });
}

struct HintCase {
  const char* name;
  const char* platform;
  const char* hint;
  const char* url;
};

class HintTest : public SettingsTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(HintTest, TheLinkOpensTheTokenPageInTheBrowserOnly) {
  run_page([](Page& page) {
    ready(page);
    page.select_provider(GetParam().platform);
    EXPECT_EQ(page.text("#token-hint"), GetParam().hint);
    EXPECT_EQ(page.style("#token-link", "color"), "rgb(76, 154, 255)");
    page.click("#token-link");
    page.wait_for_calls("open_url", 1);
    page.settle();
    EXPECT_THAT(page.commands().args_of("open_url"), ElementsAre(json{{"url", GetParam().url}}));
    EXPECT_EQ(page.js("location.href"), "korvane://localhost/index.html");
    // Changing the list saves nothing.
    EXPECT_THAT(later_calls(page), ElementsAre("open_url"));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, HintTest,
    ::testing::Values(HintCase{"github", "github",
                               "Create a token on GitHub with notifications and repo scopes.",
                               "https://github.com/settings/tokens"},
                      HintCase{"gitlab", "gitlab",
                               "Create a token on GitLab with the read_api scope.",
                               "https://gitlab.com/-/user_settings/personal_access_tokens"}),
    kCaseName);

TEST_F(SettingsTest, AHintLinkKeepsThePlatformItWasBuiltFor) {
  run_page([](Page& page) {
    ready(page);
    page.js("window.oldLink = document.getElementById('token-link')");
    page.select_provider("gitlab");
    page.js("window.oldLink.click()");
    page.click("#token-link");
    page.wait_for_calls("open_url", 2);
    EXPECT_THAT(
        page.commands().args_of("open_url"),
        ElementsAre(json{{"url", "https://github.com/settings/tokens"}},
                    json{{"url", "https://gitlab.com/-/user_settings/personal_access_tokens"}}));
  });
}

}  // namespace
}  // namespace korvane::page_test
