// The page's content security policy in the real engine. A script that slipped into the page
// (through an escaping fault in what the platform's text becomes) runs in the page's own origin,
// with the bridge and so the token at hand: every road it could send the token along is refused,
// and the fake platform standing in for "anywhere else" never hears from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/page_harness.hpp"
#include "shell/gobject.hpp"
#include "support/fake_platform.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::ElementsAre;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::StrEq;

// One road out of the page. `script` runs in the page with `url`, the fake platform's address
// of `path`, in scope.
struct Road {
  const char* name;
  const char* path;
  const char* script;
  const char* directive;  // the directive the engine names as violated
  const char* blocked;    // what it names as blocked; nullptr: the fake platform
};

const Road kRoads[] = {
    {"image", "/pixel.png",
     "const img = document.createElement('img'); img.src = url; document.body.append(img);",
     "img-src", nullptr},
    // Never runs, so the request it would make never leaves either.
    {"inline_script", "/inline",
     "const s = document.createElement('script');"
     "s.textContent = `window.inlineRan = true; new Image().src = ${JSON.stringify(url)};`;"
     "document.body.append(s);",
     "script-src-elem", "inline"},
    {"outside_script", "/script.js",
     "const s = document.createElement('script'); s.src = url; document.body.append(s);",
     "script-src-elem", nullptr},
    {"eval", "/eval", "try { eval(`new Image().src = ${JSON.stringify(url)}`); } catch {}",
     "script-src", "eval"},
    {"fetch", "/api", "fetch(url, { method: 'POST', body: 'token' }).catch(() => {});",
     "connect-src", nullptr},
    {"beacon", "/beacon", "navigator.sendBeacon(url, 'token');", "connect-src", nullptr},
    {"stylesheet", "/style.css",
     "const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = url;"
     "document.head.append(l);",
     "style-src-elem", nullptr},
    {"frame", "/frame",
     "const f = document.createElement('iframe'); f.src = url; document.body.append(f);",
     "frame-src", nullptr},
    {"form", "/form",
     "const f = document.createElement('form'); f.method = 'post'; f.action = url;"
     "document.body.append(f); f.submit();",
     "form-action", nullptr},
};

class PolicyTest : public PageTest {
 protected:
  void SetUp() override {
    platform.start();
    for (const char* path : {"/before", "/after"}) {
      platform.respond(path, test::Response::text(200, "reached"));
    }
  }

  // The engine trusts the fake platform's certificate, so that a request that got past the
  // policy would reach it, and the page's own web context fetches `path` there as a download,
  // which the page's policy does not govern: the proof that the road to the fake platform is
  // open to anything the policy lets through.
  void reach_from_outside(Page& page, const std::string& path) {
    WebKitWebContext* context = webkit_web_view_get_context(page.view());
    if (!trusted_) {
      GError* error = nullptr;
      auto certificate = shell::adopt(
          g_tls_certificate_new_from_file(platform.certificate_file().c_str(), &error));
      ASSERT_TRUE(certificate) << (error ? error->message : "no certificate");
      webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), "127.0.0.1");
      trusted_ = true;
    }
    const std::size_t before = platform.requests().size();
    auto download =
        shell::adopt(webkit_web_view_download_uri(page.view(), platform.url(path).c_str()));
    std::string failure;
    // Nothing is written: the request has been made once a destination is asked for.
    g_signal_connect(download.get(), "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* download, gchar*, gpointer) -> gboolean {
                       webkit_download_cancel(download);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(download.get(), "failed",
                     G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                       if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR,
                                            WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                         *static_cast<std::string*>(data) = error->message;
                       }
                     }),
                     &failure);
    const bool reached =
        page.spin_until([&] { return !failure.empty() || platform.requests().size() > before; });
    g_signal_handlers_disconnect_by_data(download.get(), &failure);
    ASSERT_TRUE(reached && failure.empty())
        << "the page's web context did not reach " << path << " outside the page: " << failure;
  }

  std::vector<std::string> reached_paths() {
    std::vector<std::string> paths;
    for (const auto& request : platform.requests()) paths.push_back(request.target);
    return paths;
  }

  test::FakePlatform platform;

 private:
  bool trusted_ = false;
};

class RoadTest : public PolicyTest, public ::testing::WithParamInterface<Road> {};

TEST_P(RoadTest, IsRefusedAndNothingReachesThePlatform) {
  const Road& road = GetParam();
  run_page([&](Page& page) {
    reach_from_outside(page, "/before");
    const std::string url = platform.url(road.path);
    auto seen = page.eval_async(
        "const url = " + js_string(url) +
        ";"
        "const seen = new Promise((resolve) => document.addEventListener("
        "  'securitypolicyviolation',"
        "  (e) => resolve({ directive: e.effectiveDirective, blocked: e.blockedURI,"
        "                   disposition: e.disposition }),"
        "  { once: true }));" +
        road.script +
        "return await Promise.race([seen,"
        "  new Promise((resolve) => setTimeout(() => resolve('no violation reported'), 30000))]);");
    ASSERT_TRUE(seen) << seen.error();
    // Asked for after the page's attempt, through the same network process: once this one has
    // arrived, a request the page had sent would have arrived too.
    reach_from_outside(page, "/after");
    EXPECT_THAT(reached_paths(), ElementsAre("/before", "/after"));
    ASSERT_TRUE(seen.value().is_object()) << seen.value();
    EXPECT_EQ(seen.value().value("directive", ""), road.directive) << seen.value();
    EXPECT_EQ(seen.value().value("disposition", ""), "enforce") << seen.value();
    // For a frame the engine names only the origin.
    EXPECT_THAT(seen.value().value("blocked", ""),
                road.blocked ? Matcher<std::string>(StrEq(road.blocked))
                             : Matcher<std::string>(StartsWith(platform.origin())));
    EXPECT_EQ(page.js("window.inlineRan ?? false"), false);
    // The page's own view stays on the page (a refused form leaves it in place).
    EXPECT_EQ(page.js("location.href"), std::string(shell::kPageOrigin) + "/index.html");
  });
}

INSTANTIATE_TEST_SUITE_P(Roads, RoadTest, ::testing::ValuesIn(kRoads), kCaseName);

// The page itself needs nothing the policy refuses: no violation from the document's first byte
// on, its styles applied, and the bridge (a user script, which the policy does not govern)
// answering.
TEST_F(PolicyTest, ThePageAndItsBridgeWorkUnderIt) {
  run_page([&](Page& page) {
    // Injected like the bridge, so it sees the document from its start; in force from the next
    // load.
    shell::Owned<WebKitUserScript, webkit_user_script_unref> watcher(webkit_user_script_new(
        "window.violations = [];"
        "document.addEventListener('securitypolicyviolation',"
        "  (e) => window.violations.push(`${e.effectiveDirective} ${e.blockedURI}`));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr));
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(page.view()),
                                           watcher.get());
    const std::size_t provider_calls = page.commands().count("get_provider");
    webkit_web_view_reload(page.view());
    ASSERT_TRUE(page.wait_for_calls("get_provider", provider_calls + 1));
    ASSERT_TRUE(page.wait_loaded());
    page.wait_for("document.getElementById('token-hint').textContent !== ''");

    EXPECT_EQ(page.js("window.violations"), json::array());
    // The notifications panel is hidden by its class from styles.css.
    EXPECT_EQ(page.shown_panel(), "settings");
    EXPECT_EQ(page.style("body", "font-size"), "13px");
    auto answer = page.eval_async("return await window.__KORVANE__.invoke('get_provider');");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value(), "github");
  });
}

}  // namespace
}  // namespace korvane::page_test
