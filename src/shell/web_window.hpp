#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/announcer.hpp"
#include "shell/app_config.hpp"
#include "shell/gobject.hpp"
#include "shell/held_keys.hpp"
#include "shell/page_life.hpp"
#include "shell/window.hpp"

namespace korvane::shell {

class App;

// The scheme the page files are served under; the document is kPageOrigin + its path.
inline constexpr const char* kPageScheme = "korvane";
inline constexpr const char* kPageOrigin = "korvane://localhost";

// A GTK window holding a web view that shows one of the embedded page files, with the command
// bridge installed in its page.
class WebWindow final : public Window {
 public:
  static Result<std::unique_ptr<WebWindow>> create(App& app, const WindowConfig& config);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> focus() override;
  Result<bool> is_visible() const override;
  Result<void> eval(const std::string& script) override;

  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  // The page's loads so far, the first one included: each renewal, recovery or show after a
  // release adds one.
  unsigned page_loads() const { return page_loads_; }
  // None while released.
  WebKitWebView* view() const { return view_; }
  // The page's web engine has been let go while the window was unused.
  bool released() const { return life_.released(); }
  // A screen reader that takes announcements is known to listen: status texts go out as those.
  bool announcing() const { return announcer_.announcements_heard(); }

 private:
  WebWindow(App& app, std::string label, PageLife::Rules rules)
      : app_(app), label_(std::move(label)), life_(rules) {}

  // The paths of the close button and of a quit: the run-event callback may cancel either.
  void request_close();
  void request_exit();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  // Takes the keys held down right now as held since before: their presses are repeats.
  void take_held_keys();
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer);
  static void on_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  static void on_announce(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean on_ready_wait_over(gpointer self);
  // Shows the window if it waited for the page.
  void page_became_ready();
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static void on_responsiveness_changed(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean on_unresponsive_too_long(gpointer self);
  static void on_alive_answer(GObject* view, GAsyncResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_release_delay(gpointer self);
  static void on_unsaved_answer(GObject* view, GAsyncResult* result, gpointer self);
  void stop_hang_watch();
  // The page's web context and view, put into the window.
  void build_view();
  void load_page();
  // Does what the page's policy answered.
  void act(PageLife::Action action);
  void release_engine();
  void start_release_timer();
  // Shows the window that waited for its page.
  void reveal();
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  App& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitWebContext> context_;
  // Keys (by hardware code) pressed with no release seen since. A press of a key already held
  // is the key's auto-repeat.
  HeldKeys held_;

  // The page's status texts, said to a screen reader.
  Announcer announcer_;
  // The window, for the answers still on their way; none once the window is gone.
  std::shared_ptr<WebWindow*> self_ = std::make_shared<WebWindow*>(this);
  PageLife life_;
  std::string page_uri_;
  unsigned page_loads_ = 0;
  guint release_after_ms_ = 0;
  std::string background_;
  // Runs while the window is hidden and the engine still there.
  SourceId release_timer_;
  // Asks the page whether it holds unsaved input, once the release delay has passed.
  GObjectPtr<GCancellable> unsaved_probe_;
  // Shown, waiting for the page to be ready before the window appears; `focus_due_`: focus was
  // asked for too.
  bool showing_ = false;
  bool focus_due_ = false;
  // The page in the view has started up (or was given up waiting for).
  bool page_ready_ = false;
  SourceId ready_timer_;
  // Runs only while WebKit reports the web process unresponsive: a responsive page costs no
  // wake-up.
  SourceId unresponsive_timer_;
  // A script sent to the page to see whether it really answers again.
  GObjectPtr<GCancellable> alive_probe_;
  gint64 unresponsive_since_us_ = 0;
  // The web process being ended is the hung one, not a renewal: it counts as a crash.
  bool ending_hung_ = false;
};

}  // namespace korvane::shell
