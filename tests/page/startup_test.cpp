// The page's document, its start-up sequence and the switching between its panels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <optional>

#include "lib/commands.hpp"
#include "page/page_harness.hpp"
#include "page/web_process.hpp"
#include "page/window_keys.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::ElementsAre;

constexpr const char* kGitHubHint = "Create a token on GitHub with notifications and repo scopes.";
constexpr const char* kGitLabHint = "Create a token on GitLab with the read_api scope.";

// tag#id.class for every element of a subtree, with the text of the elements that hold no other.
constexpr const char* kOutline = R"JS(((root) => [...root.querySelectorAll('*')].map((e) => {
  let s = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
          [...e.classList].map((c) => '.' + c).join('');
  if (e.children.length === 0 && e.textContent !== '') s += ' ' + JSON.stringify(e.textContent);
  return s;
}))(document.getElementById()JS";

std::string outline(const std::string& id) { return std::string(kOutline) + "'" + id + "'))"; }

using StartupTest = PageTest;

// The scripts stand in for the application's commands: same names, same argument keys, so that
// an argument the page sends under the wrong key is refused here as it would be in the program.
TEST(ScriptedCommandsTest, MirrorTheApplicationsCommandTable) {
  auto keys = [](const shell::CommandTable& table) {
    std::map<std::string, std::vector<std::string>> keys;
    for (const auto& [name, command] : table) keys[name] = command.string_args;
    return keys;
  };
  ScriptedCommands scripted;
  EXPECT_EQ(keys(scripted.table()), keys(make_commands()));
}

TEST_F(StartupTest, DocumentHasTheFramePanelsAndTextsInOrder) {
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    EXPECT_EQ(page.js("document.documentElement.lang"), "en");
    EXPECT_EQ(page.js("document.characterSet"), "UTF-8");
    EXPECT_EQ(page.js("document.title"), "Korvane");
    EXPECT_EQ(page.js("[...document.head.children].map((e) => e.tagName)"),
              json({"META", "LINK", "META", "TITLE", "SCRIPT"}));
    EXPECT_EQ(page.js("document.querySelector('link[rel=stylesheet]').getAttribute('href')"),
              "styles.css");
    EXPECT_EQ(page.js("document.querySelector('meta[name=viewport]').content"),
              "width=device-width, initial-scale=1.0");
    EXPECT_EQ(page.js("(({ type, defer }) => ({ type, defer, src: "
                      "document.scripts[0].getAttribute('src') }))(document.scripts[0])"),
              json({{"type", "module"}, {"defer", true}, {"src", "/main.js"}}));
    EXPECT_EQ(page.js("[...document.body.children].map((e) => e.id + '.' + e.className)"),
              json({"settings-panel.panel", "notifications-panel.panel starts-hidden"}));

    EXPECT_EQ(page.js(outline("settings-panel")),
              json({
                  R"(h2 "Settings")",
                  "div.form-group",
                  R"(label "Platform")",
                  "select#provider-select",
                  R"(option "GitHub")",
                  R"(option "GitLab")",
                  "div.form-group",
                  R"(label "Access Token")",
                  "input#token-input",
                  "p#token-hint.hint",
                  R"(a#token-link.token-link "token on GitHub")",
                  "div.form-actions",
                  R"(button#save-token-btn.primary "Save Token")",
                  R"(button#test-token-btn "Test Connection")",
                  "p#settings-status.status-msg",
                  "hr",
                  R"(p.hint "Close this window to hide to the menu bar. Click the menu bar icon )"
                  R"(to show notifications.")",
                  R"(button#show-notifications-btn.primary "Show Notifications")",
              }));
    EXPECT_EQ(page.js("[...document.querySelectorAll('#provider-select option')]"
                      ".map((o) => o.value)"),
              json({"github", "gitlab"}));
    EXPECT_EQ(page.js("[...document.querySelectorAll('label')].map((l) => l.htmlFor)"),
              json({"provider-select", "token-input"}));
    EXPECT_EQ(
        page.js("(({ type, placeholder, autocomplete }) => ({ type, placeholder, "
                "autocomplete }))(document.getElementById('token-input'))"),
        json({{"type", "password"}, {"placeholder", "ghp_… / glpat-…"}, {"autocomplete", "off"}}));
    EXPECT_EQ(page.js("document.getElementById('token-link').getAttribute('href')"), "#");

    EXPECT_EQ(page.js(outline("notifications-panel")),
              json({
                  "div.notif-header",
                  R"(h2 "Notifications")",
                  "div.notif-actions",
                  R"(button#refresh-notifs-btn "Refresh")",
                  R"(button#settings-btn "⚙")",
                  "div#unread-badge.unread-badge",
                  "div#notification-list.notification-list",
                  R"(p.loading "Checking for notifications…")",
              }));
  });
}

TEST_F(StartupTest, FirstRunShowsEmptySettingsAndAsksOnlyForProviderAndToken) {
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.settle();
    EXPECT_THAT(page.commands().names(), ElementsAre("get_provider", "get_token"));

    ASSERT_TRUE(page.window().show());
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(page.js("document.getElementById('provider-select').value"), "github");
    EXPECT_EQ(page.text("#token-hint"), kGitHubHint);
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), "");
    EXPECT_EQ(page.text("#settings-status"), "");
    EXPECT_EQ(page.text("#unread-badge"), "");
    EXPECT_EQ(page.text("#notification-list .loading"), "Checking for notifications…");
    // The dark look reached the page: the style sheet loaded relative to the document.
    EXPECT_EQ(page.style("body", "background-color"), "rgb(26, 27, 30)");
    EXPECT_EQ(page.style("body", "color"), "rgb(193, 194, 197)");
    EXPECT_EQ(page.style("#save-token-btn", "background-color"), "rgb(76, 154, 255)");
    EXPECT_EQ(page.style("#test-token-btn", "background-color"), "rgb(37, 38, 43)");
  });
}

struct SavedSettings {
  const char* name;
  const char* provider;
  const char* token;
  const char* hint;
};

class SavedSettingsTest : public PageTest, public ::testing::WithParamInterface<SavedSettings> {};

TEST_P(SavedSettingsTest, LoadsTheTokenAndChecksWithoutTheWindowBeingShown) {
  commands.answer("get_provider", GetParam().provider);
  commands.answer("get_token", GetParam().token);
  commands.answer("check_now", 1);
  commands.answer("get_notifications",
                  json::array({notification("1", "Fix it", "o/r", "https://x/o/r", "mention",
                                            "2020-01-01T00:00:00Z")}));
  run_page([](Page& page) {
    page.wait_for("document.getElementById('unread-badge').textContent !== ''");
    page.settle();
    EXPECT_THAT(page.commands().names(),
                ElementsAre("get_provider", "get_token", "check_now", "get_notifications"));
    EXPECT_EQ(page.js("document.getElementById('provider-select').value"), GetParam().provider);
    EXPECT_EQ(page.text("#token-hint"), GetParam().hint);
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), GetParam().token);
    EXPECT_EQ(page.js("document.getElementById('token-input').type"), "password");
    EXPECT_EQ(page.text("#settings-status"), "Token loaded");
    EXPECT_EQ(page.js("document.getElementById('settings-status').className"),
              "status-msg success");
    EXPECT_EQ(page.shown_panel(), "notifications");
    EXPECT_EQ(page.text("#unread-badge"), "1 unread notification");
    EXPECT_EQ(page.window().is_visible().value(), false);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, SavedSettingsTest,
    ::testing::Values(SavedSettings{"gitlab", "gitlab", "glpat-secret", kGitLabHint},
                      SavedSettings{"github", "github", "ghp_secret", kGitHubHint},
                      // Loaded as stored: the field is not trimmed.
                      SavedSettings{"spaced", "github", " ghp_spaced ", kGitHubHint}),
    kCaseName);

struct ProviderAnswer {
  const char* name;
  Answer answer;
  const char* selected;
};

class ProviderAnswerTest : public PageTest, public ::testing::WithParamInterface<ProviderAnswer> {};

TEST_P(ProviderAnswerTest, SelectsOnlyAKnownPlatformAndCarriesOn) {
  commands.script("get_provider", {GetParam().answer});
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    page.settle();
    EXPECT_THAT(page.commands().names(), ElementsAre("get_provider", "get_token"));
    EXPECT_EQ(page.js("document.getElementById('provider-select').value"), GetParam().selected);
    EXPECT_EQ(page.text("#token-hint"),
              std::string(GetParam().selected) == "gitlab" ? kGitLabHint : kGitHubHint);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProviderAnswerTest,
    ::testing::Values(ProviderAnswer{"gitlab", Answer::value("gitlab"), "gitlab"},
                      ProviderAnswer{"github", Answer::value("github"), "github"},
                      ProviderAnswer{"capitalised", Answer::value("GitLab"), "github"},
                      ProviderAnswer{"unknown", Answer::value("bitbucket"), "github"},
                      ProviderAnswer{"null", Answer::value(nullptr), "github"},
                      ProviderAnswer{"rejected", Answer::error("settings unreadable"), "github"}),
    kCaseName);

struct TokenAnswer {
  const char* name;
  Answer answer;
};

class TokenAnswerTest : public PageTest, public ::testing::WithParamInterface<TokenAnswer> {};

TEST_P(TokenAnswerTest, WithoutATokenTheSequenceStopsInSettings) {
  commands.answer("get_provider", "gitlab");
  commands.script("get_token", {GetParam().answer});
  run_page([](Page& page) {
    page.wait_for_calls("get_token", 1);
    page.settle();
    EXPECT_THAT(page.commands().names(), ElementsAre("get_provider", "get_token"));
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(page.text("#token-hint"), kGitLabHint);
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), "");
    EXPECT_EQ(page.text("#settings-status"), "");
    EXPECT_EQ(page.js("document.getElementById('settings-status').className"), "status-msg");
  });
}

INSTANTIATE_TEST_SUITE_P(Answers, TokenAnswerTest,
                         ::testing::Values(TokenAnswer{"null", Answer::value(nullptr)},
                                           TokenAnswer{"empty", Answer::value("")},
                                           TokenAnswer{"rejected", Answer::error("disk on fire")}),
                         kCaseName);

TEST_F(StartupTest, EveryShowingOfTheListRefreshesItAndSettingsKeepsItsStatus) {
  commands.answer("get_token", "ghp_secret");
  run_page([](Page& page) {
    page.wait_for_calls("check_now", 1);
    page.wait_for("document.getElementById('unread-badge').textContent === 'All caught up!'");

    page.click("#refresh-notifs-btn");
    page.wait_for_calls("check_now", 2);

    page.click("#settings-btn");
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(page.text("#settings-status"), "Token loaded");

    page.click("#show-notifications-btn");
    EXPECT_EQ(page.shown_panel(), "notifications");
    page.wait_for_calls("check_now", 3);
    page.settle();
    EXPECT_EQ(page.commands().count("check_now"), 3u);
    EXPECT_EQ(page.commands().count("get_notifications"), 3u);
  });
}

TEST_F(StartupTest, WithoutTheBridgeTheScriptWiresNothing) {
  run_page([](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    // Load the page again without the bridge the shell installs.
    webkit_user_content_manager_remove_all_scripts(
        webkit_web_view_get_user_content_manager(page.view()));
    page.js("window.beforeReload = true");
    webkit_web_view_reload(page.view());
    page.wait_for("window.beforeReload === undefined && document.readyState === 'complete'");

    EXPECT_EQ(page.js("typeof window.__KORVANE__"), "undefined");
    EXPECT_EQ(page.js("typeof window.refreshNotifications"), "undefined");
    // The backend's hook finds nothing to call and raises nothing.
    auto hook = page.eval("window.refreshNotifications?.()");
    EXPECT_TRUE(hook) << hook.error();

    EXPECT_EQ(page.text("#token-hint"), "");
    page.click("#save-token-btn");
    page.click("#test-token-btn");
    page.click("#show-notifications-btn");
    EXPECT_EQ(page.text("#settings-status"), "");
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(page.text("#notification-list .loading"), "Checking for notifications…");
  });
}

// ---------------------------------------------------------------------------------------------
// The page's web process: renewed after long use, replaced when it dies.

class WebProcessTest : public PageTest {
 protected:
  void SetUp() override {
    configure = [](shell::Config& config) { config.windows.at(0).renew_page_after = 20; };
  }

  // The page asks `count` more times for the unread count, one call after another.
  static void ask(Page& page, std::size_t count) {
    const std::size_t before = page.commands().count("get_unread_count");
    page.js("(async () => { for (let i = 0; i < " + std::to_string(count) +
            "; ++i) await window.__KORVANE__.invoke('get_unread_count'); })(), true");
    page.wait_for_calls("get_unread_count", before + count);
    page.flush_main();
  }

  // Waits for the page's `loads`-th load to have started and finished.
  static bool loaded(Page& page, unsigned loads) {
    return page.spin_until([&] { return page.window().page_loads() >= loads; }) &&
           page.window().page_loads() == loads && page.wait_loaded() &&
           page.wait_for("document.getElementById('token-hint').textContent !== ''");
  }
};

TEST_F(WebProcessTest, IsRenewedAfterLongUseOnlyWhileTheWindowIsHiddenAndIdle) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    const std::size_t start_ups = page.commands().count("get_token");
    ASSERT_TRUE(page.window().show());
    page.js("window.sameDocument = true");
    // In use: never renewed under the user's eyes.
    ask(page, 25);
    EXPECT_EQ(page.window().page_loads(), 1u);
    EXPECT_EQ(page.js("window.sameDocument === true"), true);

    // Hidden after long use: a new process, and the page starts afresh.
    const pid_t before = web_process_of_this_one();
    ASSERT_TRUE(page.window().hide());
    ASSERT_TRUE(loaded(page, 2));
    EXPECT_EQ(page.js("window.sameDocument === undefined"), true);
    EXPECT_EQ(page.commands().count("get_token"), 2 * start_ups);
    EXPECT_TRUE(page.spin_until([&] {
      return web_process_of_this_one() != before && web_process_of_this_one() != 0;
    })) << "the web process was not replaced";

    // Hidden all along: not before the number is reached (ten calls and the start-up's are
    // fewer), then as soon as no call waits for its answer, between two calls of a busy page.
    page.js("window.sameDocument = true");
    ask(page, 10);
    page.settle();
    EXPECT_EQ(page.window().page_loads(), 2u);
    page.js(
        "(async () => { for (;;) await window.__KORVANE__.invoke('get_unread_count'); })(), "
        "true");
    ASSERT_TRUE(loaded(page, 3));
    EXPECT_EQ(page.js("window.sameDocument === undefined"), true);
  });
}

TEST_F(WebProcessTest, AWebProcessThatDiesIsReplaced) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    // Soon after the page's load, while hidden: replaced only when the window is shown.
    // Connected after the window's own handler, so it runs after it.
    int ended = 0;
    g_signal_connect(
        page.view(), "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, int* n) { ++*n; }),
        &ended);
    pid_t web = web_process_of_this_one();
    ASSERT_NE(web, 0);
    ASSERT_EQ(kill(web, SIGKILL), 0);
    ASSERT_TRUE(page.spin_until([&] { return ended == 1; }));
    page.flush_main();
    EXPECT_EQ(page.window().page_loads(), 1u) << "replaced while nobody looks";
    ASSERT_TRUE(page.window().show());
    ASSERT_TRUE(loaded(page, 2));

    // While shown: replaced at once.
    web = web_process_of_this_one();
    ASSERT_NE(web, 0);
    ASSERT_EQ(kill(web, SIGKILL), 0);
    ASSERT_TRUE(loaded(page, 3));
    EXPECT_EQ(page.shown_panel(), "settings");
  });
}

TEST_F(WebProcessTest, ThreeDeathsWithinAMinuteStopTheReloadsUntilTheNextShow) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    ASSERT_TRUE(page.window().show());
    int ended = 0;
    g_signal_connect(
        page.view(), "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, int* n) { ++*n; }),
        &ended);
    ::testing::internal::CaptureStderr();
    for (int death = 1; death <= 3; ++death) {
      pid_t web = 0;
      ASSERT_TRUE(page.spin_until([&] { return (web = web_process_of_this_one()) != 0; }));
      ASSERT_EQ(kill(web, SIGKILL), 0);
      ASSERT_TRUE(page.spin_until([&] { return ended == death; }));
      if (death < 3) {
        ASSERT_TRUE(loaded(page, static_cast<unsigned>(death) + 1));
      }
    }
    // Time enough for a fourth load to start, had there been one.
    test::spin_for(3s);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(page.window().page_loads(), 3u);
    EXPECT_EQ(web_process_of_this_one(), 0);
    EXPECT_THAT(said, ::testing::HasSubstr("Korvane: the window's page is not loaded again until "
                                           "the window is shown: its web process ended 3 times "
                                           "within a minute (last: crashed)\n"));
    EXPECT_TRUE(page.window().is_visible().value());

    // Shown again: a new page, and a new budget.
    ASSERT_TRUE(page.window().hide());
    ASSERT_TRUE(page.window().show());
    ASSERT_TRUE(loaded(page, 4));
    EXPECT_EQ(page.shown_panel(), "settings");
    g_signal_handlers_disconnect_by_data(page.view(), &ended);
  });
}

// ---------------------------------------------------------------------------------------------
// The page's web engine let go while the window stays hidden, and started again on show.

// Built with AddressSanitizer, this process sees the network process outlive the web context it
// served, already finalized, for over a minute (WebKitGTK 2.50; why is not known yet); in the
// normal build it ends with the context. The sanitized pass checks the rest.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kNetworkProcessChecked = false;
#else
constexpr bool kNetworkProcessChecked = true;
#endif

class ReleaseTest : public WebProcessTest {
 protected:
  static constexpr auto kDelay = 6s;
  void SetUp() override {
    // Shown from the start: the delay runs from the first hide, never under the harness's first
    // look at the page, however slowly it loads.
    configure = [](shell::Config& config) {
      config.windows.at(0).release_page_after_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(kDelay).count();
      config.windows.at(0).visible = true;
    };
  }
};

TEST_F(ReleaseTest, TheEngineGoesWhileUnusedAndThePageComesBackWhenShown) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    const std::size_t start_ups = page.commands().count("get_token");
    ASSERT_TRUE(page.window().show());
    // Typed but not saved: the page stays past the delay.
    page.set_value("#token-input", "typed-not-saved");
    ASSERT_TRUE(page.window().hide());
    test::spin_for(kDelay + 4s);
    ASSERT_FALSE(page.window().released()) << "unsaved input thrown away";
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), "typed-not-saved");

    // Seen again and left again: nothing holds the page any more.
    bool context_gone = false;
    g_object_weak_ref(
        G_OBJECT(webkit_web_view_get_context(page.view())),
        +[](gpointer gone, GObject*) { *static_cast<bool*>(gone) = true; }, &context_gone);
    ASSERT_TRUE(page.window().show());
    ASSERT_TRUE(page.window().hide());
    ASSERT_TRUE(page.spin_until([&] { return page.window().released(); }))
        << "the engine was never let go";
    EXPECT_EQ(page.view(), nullptr);
    EXPECT_TRUE(page.spin_until([&] { return context_gone; })) << "the web context is still there";
    // With the sandbox's helpers, where the page has a sandbox.
    EXPECT_TRUE(page.spin_until([] {
      return web_process_of_this_one() == 0 &&
             (!kNetworkProcessChecked || network_process_of_this_one() == 0) &&
             webkit_process_of_this_one("bwrap") == 0 &&
             webkit_process_of_this_one("xdg-dbus-proxy") == 0;
    })) << "web process "
        << web_process_of_this_one() << ", network process " << network_process_of_this_one()
        << ", bwrap " << webkit_process_of_this_one("bwrap") << ", D-Bus proxy "
        << webkit_process_of_this_one("xdg-dbus-proxy");
    // The tray's Check Now finds no page and says nothing.
    EXPECT_TRUE(page.window().eval("window.refreshNotifications?.()"));
    EXPECT_FALSE(page.window().is_visible().value());

    // Shown: the page loads as at start-up, and the window appears once it has.
    ASSERT_TRUE(page.window().show());
    ASSERT_TRUE(page.window().focus());
    EXPECT_TRUE(page.window().is_visible().value());
    WebKitWebView* view = page.view();
    ASSERT_NE(view, nullptr);
    struct Mapped {
      WebKitWebView* view;
      bool mapped = false;
      bool loaded_when_mapped = false;
    } seen{view};
    g_signal_connect(page.window().gtk_window(), "map", G_CALLBACK(+[](GtkWidget*, Mapped* m) {
                       m->mapped = true;
                       m->loaded_when_mapped = !webkit_web_view_is_loading(m->view);
                     }),
                     &seen);
    ASSERT_TRUE(page.spin_until([&] { return seen.mapped; })) << "never shown";
    g_signal_handlers_disconnect_by_data(page.window().gtk_window(), &seen);
    EXPECT_TRUE(seen.loaded_when_mapped) << "shown before its page was loaded";
    EXPECT_EQ(gtk_window_get_focus(page.window().gtk_window()), GTK_WIDGET(view))
        << "the keyboard is not in the page";
    ASSERT_TRUE(loaded(page, 2));
    EXPECT_EQ(page.commands().count("get_token"), 2 * start_ups);
    EXPECT_FALSE(page.window().released());
    EXPECT_EQ(page.js("document.getElementById('token-input').value === 'typed-not-saved'"), false);
  });
}

// ---------------------------------------------------------------------------------------------
// A window asked for while its page starts up appears once the page has: WebKit calls the load
// finished before the page's script has run, and a window shown then shows the settings panel,
// empty, until the saved token comes.

bool mapped(Page& page) {
  return gtk_widget_get_mapped(GTK_WIDGET(page.window().gtk_window())) != FALSE;
}

struct ShownWhileStarting {
  const char* name;
  bool after_release;  // else at the program's start
};

class ShownWhileStartingTest : public WebProcessTest,
                               public ::testing::WithParamInterface<ShownWhileStarting> {
 protected:
  void SetUp() override {
    const bool after_release = GetParam().after_release;
    configure = [](shell::Config& config) {
      config.windows.at(0).release_page_after_ms = 300;
      // Shown from the first moment, as the page begins to load; released only once hidden.
      config.windows.at(0).visible = true;
    };
    // The start-up in question waits for its token until the test lets it go.
    if (after_release) {
      commands.script("get_token", {Answer::value("ghp_saved"), Answer::value("ghp_saved").held()});
    } else {
      commands.script("get_token", {Answer::value("ghp_saved").held(), Answer::value("ghp_saved")});
    }
  }

  // Lets the engine go and asks for the window again: the page starts up anew.
  static bool release_and_show(Page& page) {
    if (!page.window().hide() || !page.spin_until([&] { return page.window().released(); })) {
      return false;
    }
    return page.window().show() && page.window().focus();
  }
};

TEST_P(ShownWhileStartingTest, AppearsWithTheRightPanelOnceThePageHasStartedUp) {
  run_page([&](Page& page) {
    if (GetParam().after_release) {
      ASSERT_TRUE(release_and_show(page));
      ASSERT_TRUE(page.wait_for_calls("get_token", 2));
    } else {
      ASSERT_TRUE(page.wait_for_calls("get_token", 1));
    }
    // The page's files are there and its script waits for the token.
    page.flush_main();
    EXPECT_TRUE(page.window().is_visible().value()) << "a window asked for counts as shown";
    EXPECT_FALSE(mapped(page)) << "shown before the page had started up";

    ASSERT_TRUE(page.commands().release("get_token"));
    ASSERT_TRUE(page.spin_until([&] { return mapped(page); })) << "never shown";
    // What appears is what stays: the list's panel, the saved token in its field.
    EXPECT_EQ(page.shown_panel(), "notifications");
    EXPECT_EQ(page.js("document.getElementById('token-input').value"), "ghp_saved");
    EXPECT_EQ(gtk_window_get_focus(page.window().gtk_window()), GTK_WIDGET(page.view()))
        << "the keyboard is not in the page";
  });
}

INSTANTIATE_TEST_SUITE_P(Starts, ShownWhileStartingTest,
                         ::testing::Values(ShownWhileStarting{"AtTheProgramsStart", false},
                                           ShownWhileStarting{"AfterARelease", true}),
                         kCaseName);

// A page that never says it is ready (its token never comes here) is shown all the same, after
// a while: the window asked for is not lost.
class NeverReadyTest : public WebProcessTest {
 protected:
  void SetUp() override {
    configure = [](shell::Config& config) { config.windows.at(0).visible = true; };
    commands.script("get_token", {Answer::value(nullptr).held()});
  }
};

TEST_F(NeverReadyTest, TheWindowAppearsAllTheSame) {
  run_page([&](Page& page) {
    ASSERT_TRUE(page.wait_for_calls("get_token", 1));
    ASSERT_TRUE(page.spin_until([&] { return mapped(page); })) << "never shown";
    EXPECT_EQ(page.shown_panel(), "settings");
  });
}

// ---------------------------------------------------------------------------------------------
// A page whose script holds its thread: WebKit reports the web process unresponsive (after a key
// the page does not take, or its own check of a hidden page) and the window ends it after a while.

// A main-loop timer that calls `tick` until it returns false or the timer goes.
class Repeating {
 public:
  Repeating(guint interval_ms, std::function<bool()> tick)
      : tick_(std::move(tick)), id_(g_timeout_add(interval_ms, &Repeating::fire, this)) {}
  Repeating(const Repeating&) = delete;
  Repeating& operator=(const Repeating&) = delete;

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<Repeating*>(data);
    if (self->tick_()) return G_SOURCE_CONTINUE;
    self->id_.release();
    return G_SOURCE_REMOVE;
  }

  std::function<bool()> tick_;
  shell::SourceId id_;
};

// What a test sees of the window and of the main loop while the page is stuck. It types a key
// into the shown window every second until WebKit reports the page unresponsive, as a user
// would click a frozen window: WebKit checks a shown page's process only when it hands it an
// event.
class HungWatch {
 public:
  explicit HungWatch(Page& page) : view_(page.view()) {
    g_signal_connect(view_, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, HungWatch* w) {
                       if (!webkit_web_view_get_is_web_process_responsive(view)) {
                         if (!w->unresponsive) w->ticks_when_unresponsive = w->ticks;
                         w->unresponsive = true;
                       } else if (w->unresponsive) {
                         w->responsive_again = true;
                       }
                     }),
                     this);
    g_signal_connect(
        view_, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, HungWatch* w) {
          if (++w->ended == 1) w->ticks_when_ended = w->ticks;
        }),
        this);
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.window().gtk_window()));
    nudger_.emplace(1000, [this, window] {
      if (unresponsive) return false;
      type_key(window, GDK_KEY_x);
      return true;
    });
  }
  ~HungWatch() { g_signal_handlers_disconnect_by_data(view_, this); }
  HungWatch(const HungWatch&) = delete;
  HungWatch& operator=(const HungWatch&) = delete;

  bool unresponsive = false;  // WebKit has reported the web process unresponsive
  bool responsive_again = false;
  int ended = 0;
  unsigned ticks = 0;  // of a main-loop timer, as the tray's and the checks' timers are
  unsigned ticks_when_unresponsive = 0;
  unsigned ticks_when_ended = 0;

 private:
  WebKitWebView* view_;
  Repeating ticker_{100, [this] {
                      ++ticks;
                      return true;
                    }};
  std::optional<Repeating> nudger_;
};

class HungPageTest : public WebProcessTest {
 protected:
  // The configuration's own renewal of the page stays as it is.
  void SetUp() override {}
};

TEST_F(HungPageTest, IsEndedAndThePageLoadedAgainWhileTheTrayCarriesOn) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    // Long enough after the page's load that a hang is not one at its start, which would wait
    // for the window to be shown as a quick crash does.
    test::spin_for(11s);
    const std::size_t start_ups = page.commands().count("get_token");
    const pid_t before = web_process_of_this_one();
    ASSERT_NE(before, 0);
    ASSERT_TRUE(page.window().show());
    page.js("window.sameDocument = true");

    HungWatch w(page);
    page.js("setTimeout(() => { for (;;) {} }, 0), true");
    ASSERT_TRUE(page.spin_until([&] { return w.unresponsive; }))
        << "WebKit never reported the page unresponsive";
    // Hidden while stuck, as when the user gives up on the window: the page still gets a new
    // process, without waiting to be shown. WebKit calls the process responsive again as soon as
    // the window hides (it stops waiting for it), which must not end the wait.
    ASSERT_TRUE(page.window().hide());
    ASSERT_TRUE(page.spin_until([&] { return w.ended == 1; })) << "the hung process was not ended";
    ASSERT_TRUE(loaded(page, 2));
    EXPECT_FALSE(page.window().is_visible().value());
    // A blocked loop fires a 100 ms timer once when it comes back; this one kept firing through
    // the whole wait before the process was ended.
    EXPECT_GE(w.ticks_when_ended - w.ticks_when_unresponsive, 5u);

    EXPECT_EQ(page.js("window.sameDocument === undefined"), true);
    EXPECT_EQ(page.commands().count("get_token"), 2 * start_ups);
    EXPECT_TRUE(page.spin_until([&] {
      const pid_t now = web_process_of_this_one();
      return now != before && now != 0;
    })) << "the web process was not replaced";
    ASSERT_TRUE(page.window().show());
    ask(page, 3);
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(w.ended, 1);
  });
}

TEST_F(HungPageTest, AStallShorterThanTheLimitKeepsThePage) {
  run_page([&](Page& page) {
    ASSERT_TRUE(loaded(page, 1));
    ASSERT_TRUE(page.window().show());
    page.js("window.sameDocument = true");

    HungWatch w(page);
    // WebKit reports it after 3 s without an answer; the window would end it 10 s later.
    page.js(
        "setTimeout(() => { const end = Date.now() + 8000; while (Date.now() < end) {} }, 0), "
        "true");
    ASSERT_TRUE(page.spin_until([&] { return w.unresponsive; }))
        << "WebKit never reported the page unresponsive";
    ASSERT_TRUE(page.spin_until([&] { return w.responsive_again; }))
        << "WebKit never reported the page answering again";
    // Past the limit, counted from the report that came first.
    test::spin_for(12s);
    EXPECT_EQ(w.ended, 0);
    EXPECT_EQ(page.window().page_loads(), 1u);
    EXPECT_EQ(page.js("window.sameDocument === true"), true);
    ask(page, 3);
  });
}

}  // namespace
}  // namespace korvane::page_test
