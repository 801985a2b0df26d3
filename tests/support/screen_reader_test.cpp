// The screen reader fixture against a GTK 3 window of this process: what Orca says must reach
// the transcript whole and unaltered, whatever characters it holds.
#include <atk/atk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/screen_reader.hpp"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A bound on Orca's reply, not a measure of it: it answers in a fraction of a second.
constexpr auto kHearing = 60s;

// An announcement the way a program without a widget for it makes one: an accessible object of
// the notification role, shown. Orca 43 ignores events from an object with an empty state set.
struct Announcement {
  AtkObject parent;
};
struct AnnouncementClass {
  AtkObjectClass parent;
};
G_DEFINE_TYPE(Announcement, announcement, ATK_TYPE_OBJECT)

AtkStateSet* announcement_ref_state_set(AtkObject*) {
  AtkStateSet* states = atk_state_set_new();
  atk_state_set_add_state(states, ATK_STATE_VISIBLE);
  atk_state_set_add_state(states, ATK_STATE_SHOWING);
  return states;
}

void announcement_class_init(AnnouncementClass* klass) {
  ATK_OBJECT_CLASS(klass)->ref_state_set = announcement_ref_state_set;
}

void announcement_init(Announcement*) {}

AtkObject* announce(GtkWidget* window, const std::string& text) {
  AtkObject* object = ATK_OBJECT(g_object_new(announcement_get_type(), nullptr));
  atk_object_set_role(object, ATK_ROLE_NOTIFICATION);
  atk_object_set_name(object, text.c_str());
  atk_object_set_parent(object, gtk_widget_get_accessible(window));
  atk_object_notify_state_change(object, ATK_STATE_SHOWING, TRUE);
  return object;
}

// A window of this process, on the accessibility bus: the suite turns the bridge off for
// everyone, and GTK reads that once, as it starts.
struct Window {
  Window() {
    g_unsetenv("NO_AT_BRIDGE");
    gtk_init(nullptr, nullptr);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Screen reader fixture");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    first = gtk_button_new_with_label("First button");
    second = gtk_button_new_with_label("Second button");
    gtk_container_add(GTK_CONTAINER(box), first);
    gtk_container_add(GTK_CONTAINER(box), second);
    gtk_container_add(GTK_CONTAINER(window), box);
  }
  ~Window() { gtk_widget_destroy(window); }

  void show_focused(GtkWidget* button) {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(button);
    gtk_window_present(GTK_WINDOW(window));
  }

  GtkWidget* window;
  GtkWidget* first;
  GtkWidget* second;
};

std::chrono::system_clock::time_point to_microseconds(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}

TEST(ScreenReaderTest, TranscriptHoldsWhatOrcaSaysVerbatim) {
  ScreenReader reader;
  Window window;
  const std::size_t before_focus = reader.mark();
  window.show_focused(window.first);
  auto focus = reader.wait_for_text("First button", kHearing, before_focus);
  ASSERT_TRUE(focus) << reader.describe();

  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      // The transcript is written by a shell command with the text in it.
      {"shell", "it's \"$HOME\" `true` $(true) ${HOME} \\ ; done"},
      // Orca hands speech-dispatcher SSML, whose tags it strips and whose entities it decodes.
      {"markup", "<b>bold</b> &amp; a < b > c"},
      // speech-dispatcher cuts a message after each sentence and at blank lines.
      {"sentences", "One. Two! Three? Four"},
      {"blank line", "first\n\nsecond\r\nthird"},
      // Without a UTF-8 charset for the language, the generic module recodes to ISO-8859-1.
      {"utf-8", "Gr\u00fc\u00dfe \u6771\u4eac \u2713"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.text;
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    std::replace(expected.begin(), expected.end(), '\r', ' ');
    const std::size_t before = reader.mark();
    const auto announced = std::chrono::system_clock::now();
    AtkObject* notification = announce(window.window, c.text);
    auto heard = reader.wait_for_text(expected, kHearing, before);
    g_object_unref(notification);
    ASSERT_TRUE(heard) << reader.describe();
    // The time is the synthesizer's, read back from the transcript.
    EXPECT_GE(heard->time, to_microseconds(announced));
    EXPECT_LE(heard->time, std::chrono::system_clock::now());
  }
}

// A mark leaves out what was said before it, and a second Orca in the same session (as the next
// test of a suite would start) hears the window again once the first is gone.
TEST(ScreenReaderTest, MarksAndRestarts) {
  Window window;
  {
    ScreenReader reader;
    window.show_focused(window.first);
    ASSERT_TRUE(reader.wait_for_text("First button", kHearing)) << reader.describe();
    const std::size_t before_second = reader.mark();
    gtk_widget_grab_focus(window.second);
    auto heard = reader.wait_for_text("Second button", kHearing, before_second);
    ASSERT_TRUE(heard) << reader.describe();
    for (const Utterance& utterance : reader.spoken(before_second)) {
      EXPECT_THAT(utterance.text, Not(HasSubstr("First button")));
    }
  }
  ScreenReader again;
  gtk_widget_grab_focus(window.first);
  EXPECT_TRUE(again.wait_for_text("First button", kHearing, again.mark())) << again.describe();
}

}  // namespace
}  // namespace korvane::test
