/*
 * Drives the bridge between page script and native commands through a real web view.
 * SetUpTestSuite registers a small table of commands, starts the application and waits for its
 * page to load; the tests then call window.__KORVANE__.invoke from script and compare what the
 * promise gives back. The application and view are shared by all tests of the suite, so a test
 * must leave the page usable for the next one.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "assets/page_assets.hpp"
#include "shell/app.hpp"
#include "shell/web_window.hpp"
#include "support/kept_app.hpp"
#include "support/web_harness.hpp"

namespace korvane::shell {
namespace {

using korvane::test::js;
using korvane::test::wait_for_js;
using nlohmann::json;

// The application's page in a hidden window, as the application shows it.
Config page_config() {
  Config config;
  config.identity.product_name = "Korvane";
  config.identity.identifier = "dev.korvane.bridge-test";
  WindowConfig window;
  window.label = "main";
  window.title = "Korvane";
  window.page = "/index.html";
  window.width = 420;
  window.height = 540;
  window.visible = false;
  config.windows.push_back(window);
  config.assets = page_assets();
  return config;
}

// The real window and page with a small command table of its own.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CommandTable commands;
    // The braces before the handler name the arguments the command takes. A call without a string
    // under that name is rejected with an error, as RejectionsArePlainStrings shows.
    commands["echo"] = {{"text"},
                        [](App&, const Args& args, Responder r) { r.resolve(args.at("text")); }};
    commands["fail"] = {{}, [](App&, const Args&, Responder r) { r.reject("It broke: \"x\""); }};
    // The largest unsigned 32-bit value, which would come out as -1 if it passed through a signed
    // 32-bit integer on its way to the page.
    commands["count"] = {{}, [](App&, const Args&, Responder r) { r.resolve(4294967295u); }};
    commands["nothing"] = {{}, [](App&, const Args&, Responder r) { r.resolve(nullptr); }};
    // Answers from another thread after `ms` milliseconds, as a check does from the network
    // thread.
    commands["later"] = {{"ms"}, [](App&, const Args& args, Responder r) {
                           const int ms = std::stoi(args.at("ms"));
                           // Captures ms and the responder by value, because the thread is
                           // detached and goes on after the handler has returned and its arguments
                           // are gone.
                           std::thread([ms, r] {
                             std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                             r.resolve(ms);
                           }).detach();
                         }};
    // Lets the responder go without answering. The page must still get a rejection, or its promise
    // would stay pending for ever.
    commands["forget"] = {{}, [](App&, const Args&, Responder) {}};
    commands["twice"] = {{}, [](App&, const Args&, Responder r) {
                           r.resolve("first");
                           r.resolve("second");
                           r.reject("third");
                         }};

    auto built = Builder().commands(std::move(commands)).build(page_config());
    ASSERT_TRUE(built.ok()) << built.error();
    // Has to happen before the view is fetched, since app_ and view_ are plain pointers that rely
    // on the kept application.
    app_ = &test::keep(std::move(built).value());
    ASSERT_TRUE(app_->start().ok());
    view_ = static_cast<WebWindow*>(app_->window("main"))->view();
    // Script run before the page has loaded could land in the blank initial document, where the
    // bridge calls would not work.
    ASSERT_TRUE(wait_for_js(
        view_, "location.protocol === 'korvane:' && document.readyState === 'complete'"));
  }

  // Outcome of one call as {ok, value} or {error}.
  static json call(const std::string& invocation) {
    // Awaits the call inside the page and turns both outcomes into plain JSON. A thrown Error
    // object would show up with the prefix "Error: " and the type "object", so a test can tell it
    // from a rejection with a bare string.
    return js(view_, "try { return { ok: await " + invocation +
                         " }; } catch (e) { return { error: e instanceof Error ? 'Error: ' + "
                         "e.message : e, type: typeof e }; }");
  }

  static inline App* app_ = nullptr;  // lives for the whole program: WebKit keeps callbacks
  static inline WebKitWebView* view_ = nullptr;
};

TEST_F(BridgeTest, AnswersArriveAsJsonValues) {
  const json i = "window.__KORVANE__.invoke";
  EXPECT_EQ(call(i.get<std::string>() + "('echo', {text: 'héllo \"x\" ✓'})"),
            json({{"ok", "héllo \"x\" ✓"}}));
  EXPECT_EQ(call(i.get<std::string>() + "('count')"), json({{"ok", 4294967295u}}));
  EXPECT_EQ(call(i.get<std::string>() + "('nothing')"), json({{"ok", nullptr}}));
}

TEST_F(BridgeTest, RejectionsArePlainStrings) {
  const struct {
    const char* invocation;
    const char* error;
  } cases[] = {
      {"window.__KORVANE__.invoke('fail')", "It broke: \"x\""},
      {"window.__KORVANE__.invoke('Echo', {text: 'x'})", "Unknown command: Echo"},
      {"window.__KORVANE__.invoke('echo')",
       "Invalid argument \"text\" for command echo: expected a string"},
      {"window.__KORVANE__.invoke('echo', {text: 5})",
       "Invalid argument \"text\" for command echo: expected a string"},
      {"window.__KORVANE__.invoke('echo', {text: null})",
       "Invalid argument \"text\" for command echo: expected a string"},
      {"window.__KORVANE__.invoke('forget')", "The command ended without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.invocation);
    // Comparing the type as well makes sure the page receives a string, not an Error with the same
    // message.
    EXPECT_EQ(call(c.invocation), json({{"error", c.error}, {"type", "string"}}));
  }
}

TEST_F(BridgeTest, OnlyTheFirstAnswerCounts) {
  // The later resolve and reject on the same responder must neither change the result nor disturb
  // the page.
  EXPECT_EQ(call("window.__KORVANE__.invoke('twice')"), json({{"ok", "first"}}));
}

TEST_F(BridgeTest, OverlappingCallsEachGetTheirOwnAnswer) {
  // The answers become ready in the order now, 10, 150, 300, while Promise.all lists them in call
  // order. An answer delivered to the wrong call would therefore show up in the wrong place. The
  // delays are passed as strings because the command expects string arguments.
  auto results = js(view_, R"(
    const i = window.__KORVANE__.invoke;
    return await Promise.all([i('later', {ms: '300'}), i('later', {ms: '10'}),
                              i('echo', {text: 'now'}), i('later', {ms: '150'})]);)");
  EXPECT_EQ(results, json({300, 10, "now", 150}));
}

TEST_F(BridgeTest, TheBridgeCannotBeReplacedByThePage) {
  // Assignments may throw or be ignored, so each is wrapped on its own and just the outcome is
  // checked: invoke is still a function.
  EXPECT_EQ(js(view_, R"(
    try { window.__KORVANE__ = null; } catch (e) {}
    try { window.__KORVANE__.invoke = null; } catch (e) {}
    return typeof window.__KORVANE__.invoke;)"),
            "function");
}

TEST_F(BridgeTest, TheViewStaysOnItsOwnPage) {
  js(view_, "window.location.href = 'https://example.invalid/'; return null;");
  js(view_, "window.open('https://example.invalid/'); return null;");
  // Navigation is asynchronous, so the main loop runs for a while to give an unwanted one time to
  // happen before the address is read.
  korvane::test::spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view_)), "korvane://localhost/index.html");
  // An unchanged address alone would not show that the page still works, so one more call goes
  // through the bridge.
  EXPECT_EQ(call("window.__KORVANE__.invoke('echo', {text: 'still here'})"),
            json({{"ok", "still here"}}));
}

}  // namespace
}  // namespace korvane::shell
