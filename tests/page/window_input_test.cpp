// Keys and the right mouse button in the real window: GDK events are made up and delivered the
// way GTK delivers the X server's, to the shown window with the real page and the application's
// own run-event callback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/lifecycle.hpp"
#include "page/page_harness.hpp"
#include "page/window_keys.hpp"

namespace korvane::page_test {
namespace {

using page_test::PrintTo;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// A press and release of `button` at (x, y) of the web view, in logical pixels.
void click_view(WebKitWebView* view, double x, double y, guint button) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    gint origin_x = 0, origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    event->button.x_root = origin_x + x;
    event->button.y_root = origin_y + y;
    event->button.button = button;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat()));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The labels of the visible entries of every popup menu on screen.
std::vector<std::string> shown_menu_labels() {
  std::vector<std::string> labels;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* popup = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(popup)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(popup));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(i->data))) continue;
      if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) {
        labels.push_back("-");
      } else if (const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) {
        std::string text = label;
        text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
        labels.push_back(text);
      }
    }
    g_list_free(items);
  }
  g_list_free(toplevels);
  return labels;
}

// The shown toplevel that is not `main_window`: an open list or menu.
GtkWidget* shown_popup(GtkWidget* main_window) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* window = GTK_WIDGET(l->data);
    if (window != main_window && gtk_widget_get_mapped(window)) found = window;
  }
  g_list_free(toplevels);
  return found;
}

void close_menus() {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child)) gtk_menu_popdown(GTK_MENU(child));
  }
  g_list_free(toplevels);
}

// Counts the view's requests for a context menu while it lives. An emission hook sees each
// request even when a handler ends the emission.
struct MenuRequests {
  MenuRequests()
      : signal(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW)),
        hook(g_signal_add_emission_hook(
            signal, 0,
            +[](GSignalInvocationHint*, guint, const GValue*, gpointer data) -> gboolean {
              ++static_cast<MenuRequests*>(data)->count;
              return TRUE;
            },
            this, nullptr)) {}
  ~MenuRequests() { g_signal_remove_emission_hook(signal, hook); }
  MenuRequests(const MenuRequests&) = delete;
  MenuRequests& operator=(const MenuRequests&) = delete;

  guint signal;
  gulong hook;
  int count = 0;
};

// The application with scripted commands and the real run-event callback, its window shown
// with the settings panel (first run), and the test's body inside its event loop.
class WindowInputTest : public PageTest {
 protected:
  // Returns the exit status requested while the body ran, if any.
  std::optional<int> run_shown(const std::function<void(Page&)>& body) {
    return run_app(
        [&](Page& page) {
          if (show(page)) body(page);
        },
        on_run_event, close_menus);
  }

  static bool show(Page& page) {
    EXPECT_TRUE(page.window().show());
    GtkWidget* toplevel = GTK_WIDGET(page.window().gtk_window());
    give_window_focus(toplevel);
    gtk_widget_grab_focus(GTK_WIDGET(page.view()));
    if (!page.wait_for("document.getElementById('token-hint').textContent !== ''") ||
        !page.spin_until([&] { return visible(page); })) {
      return false;
    }
    // The page was laid out while the window was hidden; the shown size reaches the web process
    // a little later, and until then element positions belong to the old layout.
    GtkWidget* view = GTK_WIDGET(page.view());
    const std::string shown_size =
        "innerWidth === " + std::to_string(gtk_widget_get_allocated_width(view)) +
        " && innerHeight === " + std::to_string(gtk_widget_get_allocated_height(view));
    EXPECT_TRUE(page.wait_for(shown_size)) << page.js("[innerWidth, innerHeight]").dump();
    return true;
  }

  static bool visible(Page& page) {
    return gtk_widget_get_mapped(GTK_WIDGET(page.window().gtk_window())) != FALSE;
  }

  static GdkWindow* window_of(Page& page) {
    return gtk_widget_get_window(GTK_WIDGET(page.window().gtk_window()));
  }

  // The centre of an element, in the view's logical pixels.
  static std::pair<double, double> centre_of(Page& page, const std::string& id) {
    const json box = page.js(
        "(({ x, y, width, height }) => ({ x: x + width / 2, y: y + height / 2 }))"
        "(document.getElementById(" +
        js_string(id) + ").getBoundingClientRect())");
    return {box.value("x", 0.0), box.value("y", 0.0)};
  }

  static void focus_token_field(Page& page) {
    page.js("document.getElementById('token-input').focus()");
    page.wait_for("document.activeElement?.id === 'token-input'");
  }
};

struct KeyCase {
  const char* name;
  guint keyval;
  GdkModifierType modifiers;
  bool in_token_field;  // the field has the page's focus, as when the user types a token
  bool hides;
  std::optional<int> exit;
};

class WindowKeyTest : public WindowInputTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(WindowKeyTest, DoesWhatTheKeyAsks) {
  const auto& param = GetParam();
  bool hidden = false;
  const auto requested = run_shown([&](Page& page) {
    if (param.in_token_field) focus_token_field(page);
    type_key(window_of(page), param.keyval, param.modifiers);
    if (param.exit) return;
    hidden = page.spin_until([&] { return !visible(page); }, param.hides ? kTimeout : 1s);
    if (param.in_token_field) {
      page.settle();
      EXPECT_EQ(page.js("document.getElementById('token-input').value"), "");
      EXPECT_EQ(page.js("document.activeElement?.id"), "token-input");
    }
  });
  EXPECT_EQ(requested, param.exit);
  if (!param.exit) {
    EXPECT_EQ(hidden, param.hides);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WindowKeyTest,
    ::testing::Values(
        KeyCase{"CtrlQQuits", GDK_KEY_q, GDK_CONTROL_MASK, false, false, 0},
        KeyCase{"CtrlQQuitsFromTheTokenField", GDK_KEY_q, GDK_CONTROL_MASK, true, false, 0},
        KeyCase{"CtrlWHides", GDK_KEY_w, GDK_CONTROL_MASK, false, true, std::nullopt},
        KeyCase{"CtrlWHidesFromTheTokenField", GDK_KEY_w, GDK_CONTROL_MASK, true, true,
                std::nullopt},
        KeyCase{"CapsLockDoesNotMatter", GDK_KEY_W,
                GdkModifierType(GDK_CONTROL_MASK | GDK_LOCK_MASK), false, true, std::nullopt},
        KeyCase{"EscapeHides", GDK_KEY_Escape, GdkModifierType(0), false, true, std::nullopt},
        KeyCase{"EscapeHidesFromTheTokenField", GDK_KEY_Escape, GdkModifierType(0), true, true,
                std::nullopt},
        KeyCase{"CtrlShiftWIsNotCtrlW", GDK_KEY_W,
                GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), false, false, std::nullopt},
        KeyCase{"PlainQIsNotAShortcut", GDK_KEY_q, GdkModifierType(0), false, false, std::nullopt}),
    kCaseName);

TEST_F(WindowInputTest, LettersTypedIntoTheTokenFieldStayText) {
  const auto requested = run_shown([&](Page& page) {
    focus_token_field(page);
    for (guint key : {GDK_KEY_g, GDK_KEY_h, GDK_KEY_p, GDK_KEY_underscore, GDK_KEY_q, GDK_KEY_w,
                      GDK_KEY_Q, GDK_KEY_W}) {
      type_key(window_of(page), key,
               key == GDK_KEY_Q || key == GDK_KEY_W || key == GDK_KEY_underscore
                   ? GDK_SHIFT_MASK
                   : GdkModifierType(0));
    }
    EXPECT_TRUE(page.wait_for("document.getElementById('token-input').value === 'ghp_qwQW'"))
        << page.js("document.getElementById('token-input').value");
    EXPECT_TRUE(visible(page));
  });
  EXPECT_EQ(requested, std::nullopt);
}

TEST_F(WindowInputTest, EscapeInTheOpenPlatformListClosesOnlyTheList) {
  const auto requested = run_shown([&](Page& page) {
    bool opened = false;
    const gulong shown = g_signal_connect(
        page.view(), "show-option-menu",
        G_CALLBACK(+[](WebKitWebView*, WebKitOptionMenu*, GdkEvent*, GdkRectangle*, gpointer data) {
          *static_cast<bool*>(data) = true;
          return FALSE;  // the engine's own list opens
        }),
        &opened);
    auto [x, y] = centre_of(page, "provider-select");
    click_view(page.view(), x, y, GDK_BUTTON_PRIMARY);
    ASSERT_TRUE(page.spin_until([&] { return opened; })) << "the list did not open";
    page.spin_until([] { return false; }, 300ms);

    // The open list holds the keyboard: the server sends the key to the list's own window.
    GtkWidget* popup = shown_popup(GTK_WIDGET(page.window().gtk_window()));
    ASSERT_NE(popup, nullptr) << "no window of the list";
    // The list's window goes away with the list.
    g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup));
    // A key that reaches the server before the list has taken the keyboard is lost: it is typed
    // again while the list stays open.
    const auto closed = [&] { return !popup || !gtk_widget_get_mapped(popup); };
    for (int attempt = 0; attempt < 3 && !closed(); ++attempt) {
      type_key(gtk_widget_get_window(popup), GDK_KEY_Escape);
      page.spin_until(closed, 10s);
    }
    EXPECT_TRUE(closed()) << "the list is still open";
    if (popup) g_object_remove_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup));
    page.spin_until([] { return false; }, 500ms);
    EXPECT_TRUE(visible(page)) << "the window was hidden with the list";
    EXPECT_EQ(page.js("document.getElementById('provider-select').value"), "github");
    g_signal_handler_disconnect(page.view(), shown);
  });
  EXPECT_EQ(requested, std::nullopt);
}

TEST_F(WindowInputTest, RightClickInTheTokenFieldOffersEditingOnly) {
  run_shown([&](Page& page) {
    // A click can be lost on a shared test display (another client holding the pointer grab
    // keeps a menu from opening), so it is tried a few times; each try says what it saw.
    const MenuRequests requests;
    std::string tries;
    bool shown = false;
    for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
      const int before = requests.count;
      auto [x, y] = centre_of(page, "token-input");
      click_view(page.view(), x, y, GDK_BUTTON_SECONDARY);
      const bool asked = page.spin_until([&] { return requests.count > before; }, 5s);
      shown = asked && page.spin_until([] { return !shown_menu_labels().empty(); }, 5s);
      tries += "\n  click at (" + std::to_string(x) + ", " + std::to_string(y) + "): " +
               (asked ? "menu requested, " + std::string(shown ? "shown" : "not shown")
                      : "no menu request");
    }
    ASSERT_TRUE(shown) << "no menu in the token field" << tries;
    const auto labels = shown_menu_labels();
    std::string listed;
    for (const auto& label : labels) listed += (listed.empty() ? "" : ", ") + label;
    RecordProperty("entries", listed);
    EXPECT_THAT(labels, IsSupersetOf({"Paste", "Select All"}));
    for (const char* navigation :
         {"Back", "Forward", "Stop", "Reload", "Inspect Element", "Open Link in New Window"}) {
      EXPECT_THAT(labels, Not(Contains(navigation)));
    }
    EXPECT_NE(labels.front(), "-");
    EXPECT_NE(labels.back(), "-");
    for (std::size_t i = 1; i < labels.size(); ++i) {
      EXPECT_FALSE(labels[i] == "-" && labels[i - 1] == "-") << "two separators in a row";
    }
  });
}

TEST_F(WindowInputTest, RightClickElsewhereOffersNoMenu) {
  run_shown([&](Page& page) {
    const MenuRequests requests;
    for (const char* id : {"settings-panel", "provider-select", "save-token-btn"}) {
      const int before = requests.count;
      auto [x, y] = centre_of(page, id);
      if (std::string(id) == "settings-panel") y = 5;  // the panel's margin, off every control
      click_view(page.view(), x, y, GDK_BUTTON_SECONDARY);
      ASSERT_TRUE(page.spin_until([&] { return requests.count > before; }))
          << id << ": no menu request";
      page.spin_until([] { return false; }, 300ms);
      EXPECT_THAT(shown_menu_labels(), ::testing::IsEmpty()) << id;
      close_menus();
    }
  });
}

}  // namespace
}  // namespace korvane::page_test
