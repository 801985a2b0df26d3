// The page as a screen reader finds it: the accessible tree and its events, read over AT-SPI by
// a client in its own process while the window is shown.
#include <atspi/atspi-constants.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "page/page_harness.hpp"

namespace korvane::page_test {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;

// The AT-SPI client: prints the document's nodes, one JSON line each, and ends.
class Probe {
 public:
  Probe() {
    GError* error = nullptr;
    const std::string pid = std::to_string(getpid());
    const char* argv[] = {KORVANE_ATSPI_PROBE, pid.c_str(), nullptr};
    process_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process_) {
      ADD_FAILURE() << "cannot run the AT-SPI client: " << error->message;
      g_error_free(error);
      ended_ = true;
      return;
    }
    g_subprocess_communicate_utf8_async(
        process_, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Probe*>(data);
          gchar* out = nullptr;
          g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                               nullptr);
          std::string text = out ? out : "";
          g_free(out);
          std::size_t start = 0;
          while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            auto parsed = json::parse(text.substr(start, end - start), nullptr, false);
            if (!parsed.is_discarded()) self->nodes_.push_back(std::move(parsed));
            start = end + 1;
          }
          self->ended_ = true;
        },
        this);
  }
  ~Probe() {
    if (!process_) return;
    if (!ended_) g_subprocess_force_exit(process_);
    while (!ended_) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(process_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool ended() const { return ended_; }
  const std::vector<json>& nodes() const { return nodes_; }

 private:
  GSubprocess* process_ = nullptr;
  bool ended_ = false;
  std::vector<json> nodes_;
};

// One event a screen reader's listener got from this process.
struct Heard {
  std::string type;
  int role = 0;
  std::string text;
};

// A screen reader's ear: the events this process sends of those it listens for, as they arrive.
class Announcements {
 public:
  explicit Announcements(const std::vector<std::string>& events) {
    GError* error = nullptr;
    const std::string pid = std::to_string(getpid());
    std::vector<const char*> argv = {KORVANE_ATSPI_PROBE, pid.c_str(), "--listen"};
    for (const auto& event : events) argv.push_back(event.c_str());
    argv.push_back(nullptr);
    process_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process_) {
      ADD_FAILURE() << "cannot run the AT-SPI client: " << error->message;
      g_error_free(error);
      return;
    }
    lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    cancel_ = g_cancellable_new();
    read_next();
  }
  ~Announcements() {
    if (!process_) return;
    g_cancellable_cancel(cancel_);
    g_subprocess_force_exit(process_);
    while (reading_) g_main_context_iteration(nullptr, TRUE);
    g_object_unref(cancel_);
    g_object_unref(lines_);
    g_object_unref(process_);
  }
  Announcements(const Announcements&) = delete;
  Announcements& operator=(const Announcements&) = delete;

  // The listener is registered with the accessibility bus.
  bool ready() const { return ready_; }
  const std::vector<Heard>& said() const { return said_; }

 private:
  void read_next() {
    reading_ = true;
    g_data_input_stream_read_line_async(lines_, G_PRIORITY_DEFAULT, cancel_, &on_line, this);
  }
  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Announcements*>(data);
    self->reading_ = false;
    gsize length = 0;
    gchar* line =
        g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
    if (!line) return;
    const std::string text(line, length);
    g_free(line);
    if (text == "ready") {
      self->ready_ = true;
    } else if (auto parsed = json::parse(text, nullptr, false); parsed.is_object()) {
      self->said_.push_back(
          {parsed.value("type", ""), parsed.value("role_number", 0), parsed.value("text", "")});
    }
    self->read_next();
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  GCancellable* cancel_ = nullptr;
  bool reading_ = false;
  bool ready_ = false;
  std::vector<Heard> said_;
};

class AccessibleTreeTest : public PageTest {
 protected:
  // The test command keeps GTK off the accessibility bus; a screen reader needs it on.
  void SetUp() override { g_unsetenv("NO_AT_BRIDGE"); }

  static std::vector<json> read_tree(Page& page) {
    Probe probe;
    EXPECT_TRUE(page.spin_until([&] { return probe.ended(); }, 60s)) << "the client never ended";
    EXPECT_FALSE(probe.nodes().empty()) << "no document on the accessibility bus";
    return probe.nodes();
  }

  static std::vector<json> with(const std::vector<json>& nodes, const std::string& key,
                                const std::string& value) {
    std::vector<json> found;
    for (const auto& node : nodes) {
      const auto& attributes = node["attributes"];
      if (key == "role"   ? node["role"] == value
          : key == "name" ? node["name"] == value
                          : attributes.value(key, "") == value) {
        found.push_back(node);
      }
    }
    return found;
  }

  static std::vector<std::string> states(const json& node) {
    return node["states"].get<std::vector<std::string>>();
  }
};

TEST_F(AccessibleTreeTest, EntriesGearAndStatusLinesHaveTheirRolesAndNames) {
  commands.answer("get_token", "ghp_x");
  commands.answer("check_now", 2);
  commands.answer(
      "get_notifications",
      json::array({notification("1", "Review me", "octo/app", "https://github.com/octo/app",
                                "review_requested", "2020-01-01T00:00:00Z"),
                   notification("2", "A group to-do", "", "", "todo", "2020-01-01T00:00:00Z")}));
  run_page([&](Page& page) {
    page.wait_for("document.querySelectorAll('.notification-item').length === 2");
    ASSERT_TRUE(page.window().show());
    const std::string age = page.js("document.querySelectorAll('.notif-meta')[1].textContent");

    const auto tree = read_tree(page);
    const auto landmarks = with(tree, "role", "landmark");
    ASSERT_EQ(landmarks.size(), 1u) << "the hidden panel is not in the tree";
    EXPECT_EQ(landmarks[0]["name"], "Notifications");

    // One link per entry, named by its four lines, inside a list of two items.
    const auto list = with(tree, "id", "notification-list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["role"], "list");
    EXPECT_EQ(list[0]["attributes"].value("live", ""), "polite");
    EXPECT_EQ(with(tree, "role", "list item").size(), 2u);
    const auto links = with(tree, "role", "link");
    ASSERT_EQ(links.size(), 2u);
    // The type label is read as shown, in upper case.
    EXPECT_EQ(links[0]["name"], "Review me octo/app " + age + " REVIEW REQUESTED");
    EXPECT_THAT(states(links[0]), IsSupersetOf({"focusable", "enabled"}));
    EXPECT_EQ(links[0]["actions"], json({"jump"}));
    // Nothing to open: the entry is announced as unavailable.
    EXPECT_EQ(links[1]["name"], "A group to-do " + age + " TODO");
    EXPECT_THAT(states(links[1]), Contains("focusable"));
    EXPECT_THAT(states(links[1]), ::testing::Not(Contains("enabled")));

    const auto gear = with(tree, "name", "Settings");
    ASSERT_EQ(gear.size(), 1u);
    EXPECT_EQ(gear[0]["role_number"], static_cast<int>(ATSPI_ROLE_PUSH_BUTTON)) << gear[0]["role"];
    const auto unread = with(tree, "id", "unread-badge");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0]["role"], "status bar");
    EXPECT_EQ(unread[0]["attributes"].value("live", ""), "polite");

    page.click("#settings-btn");
    page.wait_for("document.getElementById('settings-panel').style.display === 'block'");
    const auto settings = read_tree(page);
    const auto status = with(settings, "id", "settings-status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["role"], "status bar");
    EXPECT_EQ(status[0]["attributes"].value("live", ""), "polite");
    const auto field = with(settings, "id", "token-input");
    ASSERT_EQ(field.size(), 1u);
    EXPECT_EQ(field[0]["name"], "Access Token");
    EXPECT_EQ(field[0]["description"],
              "Create a token on GitHub with notifications and repo scopes.");
    const auto settings_landmarks = with(settings, "role", "landmark");
    ASSERT_EQ(settings_landmarks.size(), 1u);
    EXPECT_EQ(settings_landmarks[0]["name"], "Settings");
  });
}

// A screen reader announces what changes inside a live region: the new text must reach the tree
// in a node that carries the region's politeness.
TEST_F(AccessibleTreeTest, StatusTextsReachTheTreeInsidePoliteLiveRegions) {
  commands.reject("check_now", "No access token configured");
  run_page([&](Page& page) {
    ASSERT_TRUE(page.window().show());
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    const auto live_text = [](const std::vector<json>& tree, const std::string& id) {
      for (const auto& node : tree) {
        if (node["attributes"].value("id", "") == id &&
            node["attributes"].value("container-live", "") == "polite") {
          return node.value("text", std::string("(no text)"));
        }
      }
      return std::string("(no polite live region)");
    };
    EXPECT_EQ(live_text(read_tree(page), "settings-status"), "");
    page.click("#save-token-btn");
    page.wait_for("document.getElementById('settings-status').textContent !== ''");
    EXPECT_EQ(live_text(read_tree(page), "settings-status"), "Please enter a token");

    page.click("#show-notifications-btn");
    page.wait_for("document.querySelector('#notification-list [role=alert]')");
    const auto tree = read_tree(page);
    // The region's text still holds the hidden sign (the engine's text interface keeps it); the
    // alert, which is what gets announced, is the message alone.
    EXPECT_THAT(live_text(tree, "notification-list"),
                ::testing::EndsWith("No access token configured"));
    const auto alerts = with(tree, "computed-role", "alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].value("text", ""), "No access token configured");
  });
}

// How a screen reader hears the status texts: one that listens for announcements (Orca 45.2 and
// later) gets them from the window itself, one that does not (Orca 43) is shown a notification
// with the text; never both.
struct ReaderCase {
  const char* name;
  std::vector<std::string> listens_for;
  const char* expected_type;
  AtspiRole expected_role;

  friend void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }
};

class StatusTextsTest : public AccessibleTreeTest,
                        public ::testing::WithParamInterface<ReaderCase> {};

// WebKitGTK sends no event for a live region's new text, so each status text is said by the
// window, and only while the user is in it.
TEST_P(StatusTextsTest, AreSaidOnceEachWhileTheWindowIsInUse) {
  const ReaderCase& reader = GetParam();
  commands.answer("check_now", 2);
  commands.answer(
      "get_notifications",
      json::array({notification("1", "Review me", "octo/app", "https://github.com/octo/app",
                                "review_requested", "2020-01-01T00:00:00Z"),
                   notification("2", "Fix it", "octo/app", "https://github.com/octo/app", "issue",
                                "2020-01-01T00:00:00Z")}));
  run_page([&](Page& page) {
    page.wait_for("document.getElementById('token-hint').textContent !== ''");
    const auto use_window = [&] {
      ASSERT_TRUE(page.window().show());
      ASSERT_TRUE(page.window().focus());
      ASSERT_TRUE(page.wait_for("document.hasFocus()"));
    };
    use_window();
    Announcements ear(reader.listens_for);
    ASSERT_TRUE(page.spin_until([&] { return ear.ready(); }, 120s)) << "the listener never began";
    // Each text heard is the expected kind of event from the expected object: the other way
    // never carries one.
    const auto texts = [&] {
      std::vector<std::string> out;
      for (const auto& heard : ear.said()) {
        EXPECT_EQ(heard.type, reader.expected_type) << heard.text;
        EXPECT_EQ(heard.role, reader.expected_role) << heard.text;
        out.push_back(heard.text);
      }
      return out;
    };
    // The window learns of a new listener a moment after the bus does; until then a text would
    // still go out the other way.
    if (reader.expected_type == std::string("object:announcement")) {
      ASSERT_TRUE(page.spin_until([&] { return page.window().announcing(); }, 60s))
          << "the window never learnt of the listener";
    }
    // The listener's first events can still be on their way to it: the status is set again until
    // it is heard.
    bool first = false;
    for (int attempt = 0; attempt < 30 && !first; ++attempt) {
      page.click("#save-token-btn");
      first = page.spin_until([&] { return !ear.said().empty(); }, 4s);
    }
    ASSERT_TRUE(first) << "no status heard for an empty token";
    // Heard once however many times it was set before the listener was known.
    EXPECT_EQ(texts().back(), "Please enter a token");

    page.js("document.getElementById('token-input').value = 'ghp_x'");
    std::size_t count = ear.said().size();
    page.click("#test-token-btn");
    ASSERT_TRUE(page.spin_until([&] { return ear.said().size() > count; }, 30s));
    EXPECT_EQ(texts().back(), "Connection OK! 2 unread notification(s).");

    // Hidden: the page still changes its status, silently.
    ASSERT_TRUE(page.window().hide());
    page.wait_for("!document.hasFocus()");
    count = ear.said().size();
    page.click("#save-token-btn");
    page.wait_for(
        "document.getElementById('settings-status').textContent.startsWith('Token saved')");

    // Shown again: the next thing said is the list's unread line, then an error.
    use_window();
    page.click("#show-notifications-btn");
    ASSERT_TRUE(page.spin_until([&] { return ear.said().size() > count; }, 30s));
    EXPECT_EQ(texts().at(count), "2 unread notifications") << "said while hidden?";
    commands.reject("check_now", "Bad credentials");
    count = ear.said().size();
    page.click("#refresh-notifs-btn");
    ASSERT_TRUE(page.spin_until([&] { return ear.said().size() > count; }, 30s));
    EXPECT_EQ(texts().back(), "Bad credentials");
    // Nothing more on its way: each text once.
    page.spin_until([] { return false; }, 2s);
    EXPECT_EQ(ear.said().size(), count + 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Readers, StatusTextsTest,
                         ::testing::Values(ReaderCase{"ListeningForAnnouncements",
                                                      {"object:announcement",
                                                       "object:state-changed:showing"},
                                                      "object:announcement",
                                                      ATSPI_ROLE_FRAME},
                                           ReaderCase{"ListeningForNotificationsOnly",
                                                      {"object:state-changed:showing"},
                                                      "object:state-changed:showing",
                                                      ATSPI_ROLE_NOTIFICATION}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::page_test
