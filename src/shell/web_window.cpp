#include "shell/web_window.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/held_keys.hpp"
#include "shell/process_tuning.hpp"

namespace korvane::shell {

namespace {

constexpr const char* kHandlerName = "korvane";
// How long a web process may stay unresponsive before it is ended and the page loaded again.
// WebKit reports a page only after it has not answered for a few seconds already; a slow page
// on a loaded or swapping machine can stall for some seconds more and still come back, and
// losing its state would be worse than waiting. Past this, though, the window has shown a frozen
// or blank page for long enough that the user would rather have a working one.
constexpr guint kUnresponsiveLimitS = 10;
// Texts the page wants a screen reader to say; no answer.
constexpr const char* kAnnounceHandlerName = "korvaneAnnounce";
// Longer texts are cut: an announcement is a status line, not a page.
constexpr std::size_t kAnnouncementLimit = 400;
// The page says once it has started up: it shows the right panel, filled in, and the window can
// appear without showing an unfinished one first. No answer.
constexpr const char* kReadyHandlerName = "korvaneReady";
// A page that has not said so this long after its files were loaded (its script broken, or the
// machine very busy) is shown as it is: a window asked for always appears. Start-up takes tens
// of milliseconds once the files are there; this is only a guard.
constexpr guint kReadyWaitMs = 5000;
// Whether a text field holds text the page has not saved: the page keeps the saved value as the
// field's default one. A field emptied by the user holds nothing worth keeping.
constexpr const char* kUnsavedScript =
    "[...document.querySelectorAll('input')].some((f) => f.value.trim() !== '' && "
    "f.value.trim() !== f.defaultValue.trim())";

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App*>(data);
  auto asset = serve_asset(app.config().assets, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto* body = new std::string(std::move(asset.value().body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_content_type(response.get(), asset.value().mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kPagePolicy);
  // Takes the headers.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

bool is_own_page(const char* uri) {
  const std::size_t n = std::strlen(kPageOrigin);
  return uri && std::strncmp(uri, kPageOrigin, n) == 0 && uri[n] == '/';
}

GObjectPtr<GdkPixbuf> pixbuf_from(const Icon& icon) {
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                         icon.height, icon.width * 4));
}

// Keeps what an answer needs until it is sent; released on the main thread, where WebKit
// expects every call on its objects.
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}

  Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
  GObjectPtr<JSCContext> context;
};

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// What a key pressed in the window asks of the application, wherever the page's focus is.
enum class WindowKey { None, Close, Exit };

WindowKey window_key(const GdkEventKey& event) {
  const guint modifiers = event.state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event.keyval);
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_q) return WindowKey::Exit;
  if (modifiers == GDK_CONTROL_MASK && key == GDK_KEY_w) return WindowKey::Close;
  if (modifiers == 0 && key == GDK_KEY_Escape) return WindowKey::Close;
  return WindowKey::None;
}

// Leaves the editing entries (cut, copy, paste, select all, spelling, input methods), with
// separators only between kept entries. False when nothing is left.
bool keep_editing_entries(WebKitContextMenu* menu) {
  // Walks a copy of the list: removing an item changes the menu's own list.
  Owned<GList, g_list_free> items(g_list_copy(webkit_context_menu_get_items(menu)));
  bool separator_due = false;
  bool any = false;
  for (GList* l = items.get(); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      // Kept only between two kept entries.
      webkit_context_menu_remove(menu, item);
      separator_due = any;
      continue;
    }
    WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item);
    const bool keep = submenu ? keep_editing_entries(submenu)
                              : is_editing_action(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    if (separator_due) {
      webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                                 g_list_index(webkit_context_menu_get_items(menu), item));
      separator_due = false;
    }
    any = true;
  }
  return any;
}

}  // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(App& app, const WindowConfig& config) {
  std::unique_ptr<WebWindow> self(
      new WebWindow(app, config.label, {.renew_after = config.renew_page_after}));
  self->release_after_ms_ = config.release_page_after_ms;
  self->background_ = config.background;

  self->content_ = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(self->content_.get(),
                                                                         kHandlerName, nullptr);
  g_signal_connect(self->content_.get(), "script-message-with-reply-received::korvane",
                   G_CALLBACK(on_message), self.get());
  webkit_user_content_manager_register_script_message_handler(self->content_.get(),
                                                              kAnnounceHandlerName);
  g_signal_connect(self->content_.get(), "script-message-received::korvaneAnnounce",
                   G_CALLBACK(on_announce), self.get());
  webkit_user_content_manager_register_script_message_handler(self->content_.get(),
                                                              kReadyHandlerName);
  g_signal_connect(self->content_.get(), "script-message-received::korvaneReady",
                   G_CALLBACK(on_ready), self.get());
  Owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(self->content_.get(), script.get());

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorated);
  gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
  if (const auto& icon = app.config().default_icon) {
    gtk_window_set_icon(window, pixbuf_from(*icon).get());
  }
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(on_delete), self.get());
  // Ahead of the web view, so that the page never sees these keys.
  g_signal_connect(self->window_, "key-press-event", G_CALLBACK(on_key_press), self.get());
  g_signal_connect(self->window_, "key-release-event", G_CALLBACK(on_key_release), self.get());
  g_signal_connect(self->window_, "focus-in-event", G_CALLBACK(on_focus_in), self.get());

  self->page_uri_ = std::string(kPageOrigin) + config.page;
  self->load_page();
  if (config.visible) {
    self->life_.shown();
    self->showing_ = true;
  } else {
    self->start_release_timer();
  }
  return self;
}

void WebWindow::build_view() {
  // An ephemeral context: the page keeps nothing on disk, and no other page shares its process.
  // Its own, too, so that letting it go ends the network process with the web process.
  context_ = adopt(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The page shows text that anyone on the platform can write; where the desktop allows it, the
  // process that renders it sees no more of the system than it needs.
  if (app_.sandboxed()) webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  webkit_web_context_register_uri_scheme(context_.get(), kPageScheme, serve, &app_, nullptr);

  auto settings = adopt(webkit_settings_new_with_settings(
      "hardware-acceleration-policy", kHardwareAcceleration, "enable-developer-extras", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr));
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), "settings",
                                       settings.get(), nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive",
                   G_CALLBACK(on_responsiveness_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  GdkRGBA background;
  if (!background_.empty() && gdk_rgba_parse(&background, background_.c_str())) {
    webkit_web_view_set_background_color(view_, &background);
  }
  // The view's own accessible is an unnamed container around the page's document, and GTK
  // reports it focused whenever the view takes the keyboard: a screen reader would say nothing
  // but "grayed" for it, or stay on it, before the page's focused control. As a redundant object
  // it is passed over and the page's focus is what is heard.
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(view_))) {
    atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  *self_ = nullptr;
  stop_hang_watch();
  release_timer_.reset();
  ready_timer_.reset();
  if (unsaved_probe_) g_cancellable_cancel(unsaved_probe_.get());
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_) {
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
}

Result<void> WebWindow::show() {
  release_timer_.reset();
  if (unsaved_probe_) g_cancellable_cancel(unsaved_probe_.get());
  unsaved_probe_ = {};
  if (life_.shown() == PageLife::Action::Load) load_page();
  if (showing_) return {};
  // Shown before its page has started up, the window would show an empty frame, or the wrong
  // panel for a moment: it appears once the page is ready.
  if (!page_ready_) {
    showing_ = true;
    return {};
  }
  reveal();
  return {};
}

void WebWindow::reveal() {
  showing_ = false;
  take_held_keys();
  gtk_widget_show(window_);
  // Otherwise GTK gives the keyboard to no widget at all, and the page only gets it after the
  // first Tab, which first stops on the bare window.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  if (std::exchange(focus_due_, false)) (void)focus();
}

// A key held down when the window appears was pressed for something else: on X11 without a
// window manager the window under the pointer gets its auto-repeat, and a held Escape, such as
// one an automation tool pressed while the window hid and released elsewhere, would hide the
// window again as soon as it is shown, for as long as the key stays down.
void WebWindow::take_held_keys() { held_ = keys_held_down(gtk_widget_get_display(window_)); }

Result<void> WebWindow::hide() {
  showing_ = false;
  focus_due_ = false;
  gtk_widget_hide(window_);
  act(life_.hidden());
  start_release_timer();
  return {};
}

void WebWindow::load_page() {
  if (!view_) build_view();
  life_.loading(g_get_monotonic_time());
  page_ready_ = false;
  ready_timer_.reset();
  ++page_loads_;
  webkit_web_view_load_uri(view_, page_uri_.c_str());
}

void WebWindow::act(PageLife::Action action) {
  switch (action) {
    case PageLife::Action::None:
    case PageLife::Action::LoadOnShow:
    case PageLife::Action::GiveUp:
      return;
    case PageLife::Action::Load:
      load_page();
      return;
    case PageLife::Action::Release:
      release_engine();
      return;
    case PageLife::Action::Renew:
      // The web process keeps memory from every refresh of the list that no setting of the
      // engine makes it give back: the page starts afresh in a new one, as it does at start-up.
      // Loaded again by on_web_process_terminated.
      webkit_web_view_terminate_web_process(view_);
      return;
  }
}

void WebWindow::start_release_timer() {
  if (release_after_ms_ == 0 || life_.released() || release_timer_) return;
  release_timer_ = SourceId(g_timeout_add(release_after_ms_, on_release_delay, this));
}

gboolean WebWindow::on_release_delay(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->release_timer_.release();
  if (!self->view_) return G_SOURCE_REMOVE;
  self->unsaved_probe_ = adopt(g_cancellable_new());
  webkit_web_view_evaluate_javascript(self->view_, kUnsavedScript, -1, nullptr, nullptr,
                                      self->unsaved_probe_.get(), on_unsaved_answer, self);
  return G_SOURCE_REMOVE;
}

void WebWindow::on_unsaved_answer(GObject* view, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  GObjectPtr<JSCValue> value(adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, out_ptr(error))));
  // Cancelled when the window is shown or goes: `data` may be gone.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<WebWindow*>(data);
  self->unsaved_probe_ = {};
  // A page that cannot answer (its process gone, or not loaded yet) holds nothing to keep.
  const bool unsaved =
      value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
  self->act(self->life_.idle_delay_passed(unsaved));
}

// Lets go of the view and of its web context: the web process goes with the view, the network
// process with the context. The window stays, empty and hidden, until the next show.
void WebWindow::release_engine() {
  stop_hang_watch();
  ready_timer_.reset();
  g_signal_handlers_disconnect_by_data(view_, this);
  // Ended now rather than whenever the engine gets round to the closed page.
  webkit_web_view_terminate_web_process(view_);
  gtk_widget_destroy(GTK_WIDGET(view_));
  view_ = nullptr;
  context_ = {};
}

// WebKit reports the load finished once the document is parsed, before the page's script has
// run: the page itself says when it is ready. This only guards against a page that never does.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event != WEBKIT_LOAD_FINISHED || self->page_ready_ || self->ready_timer_) return;
  self->ready_timer_ = SourceId(g_timeout_add(kReadyWaitMs, on_ready_wait_over, self));
}

gboolean WebWindow::on_ready_wait_over(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->ready_timer_.release();
  self->page_became_ready();
  return G_SOURCE_REMOVE;
}

void WebWindow::on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->view_ || !is_own_page(webkit_web_view_get_uri(self->view_))) return;
  self->ready_timer_.reset();
  self->page_became_ready();
}

void WebWindow::page_became_ready() {
  page_ready_ = true;
  if (showing_) reveal();
}

// Without its web process the window would stay blank: the page is loaded again in a new one,
// unless it keeps dying.
void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->stop_hang_watch();
  PageEnd how = PageEnd::Requested;
  if (std::exchange(self->ending_hung_, false)) {
    how = PageEnd::Hung;
  } else if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
    how = PageEnd::Crashed;
  } else if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    how = PageEnd::OutOfMemory;
  }
  // A hang is judged by when it was seen: a page that hangs at every start would otherwise be
  // restarted over and over while nobody looks.
  const gint64 at = how == PageEnd::Hung ? self->unresponsive_since_us_ : g_get_monotonic_time();
  const PageLife::Action action = self->life_.ended(how, at);
  if (action == PageLife::Action::GiveUp) {
    std::fprintf(stderr,
                 "Korvane: the window's page is not loaded again until the window is shown: its "
                 "web process ended 3 times within a minute (last: %s)\n",
                 describe(how));
    // The window asked for is shown all the same, without its page.
    if (self->showing_) self->reveal();
  }
  self->act(action);
}

// WebKit tells when the web process stops answering (a script in an endless loop, say) but never
// ends it: the window would stay frozen, or blank, for good.
void WebWindow::on_responsiveness_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (!self->unresponsive_timer_) return;
    // WebKit also says so when it merely stops waiting, as it does when the window is hidden:
    // only an answer from the page ends the wait.
    if (!self->alive_probe_) self->alive_probe_ = adopt(g_cancellable_new());
    webkit_web_view_evaluate_javascript(view, "0", -1, nullptr, nullptr, self->alive_probe_.get(),
                                        on_alive_answer, self);
    return;
  }
  if (self->unresponsive_timer_) return;
  self->unresponsive_since_us_ = g_get_monotonic_time();
  self->unresponsive_timer_ =
      SourceId(g_timeout_add_seconds(kUnresponsiveLimitS, on_unresponsive_too_long, self));
}

void WebWindow::on_alive_answer(GObject* view, GAsyncResult* result, gpointer data) {
  GErrorPtr error;
  GObjectPtr<JSCValue> value(adopt(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, out_ptr(error))));
  // Cancelled when the window goes, or when the wait has ended otherwise: `data` may be gone.
  if (!value) return;
  static_cast<WebWindow*>(data)->stop_hang_watch();
}

gboolean WebWindow::on_unresponsive_too_long(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->unresponsive_timer_.release();
  self->stop_hang_watch();
  self->ending_hung_ = true;
  // Loaded again by on_web_process_terminated, under the rules for a crash.
  webkit_web_view_terminate_web_process(self->view_);
  return G_SOURCE_REMOVE;
}

void WebWindow::stop_hang_watch() {
  unresponsive_timer_.reset();
  if (alive_probe_) g_cancellable_cancel(alive_probe_.get());
  alive_probe_ = {};
}

Result<void> WebWindow::focus() {
  if (showing_) {
    focus_due_ = true;
    return {};
  }
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  return {};
}

// A window waiting for its page counts as shown: a second click on the tray icon hides it.
Result<bool> WebWindow::is_visible() const {
  return showing_ || gtk_widget_get_visible(window_) != FALSE;
}

Result<void> WebWindow::eval(const std::string& script) {
  // Released, there is no page to reach; the next show starts it afresh anyway.
  if (!view_) return {};
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

void WebWindow::request_close() {
  if (app_.emit({RunEvent::Kind::WindowCloseRequested, label_})) return;
  // Nobody kept the window: closing the only window ends the application.
  app_.exit(0);
}

void WebWindow::request_exit() {
  if (app_.emit({RunEvent::Kind::ExitRequested, label_})) return;
  app_.exit(0);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->request_close();
  return TRUE;
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const std::size_t code = event->hardware_keycode % self->held_.size();
  const bool repeat = self->held_.test(code);
  self->held_.set(code);
  const WindowKey key = window_key(*event);
  // Only a fresh press hides or quits; the page still gets the repeats of its own keys.
  if (repeat && key != WindowKey::None) return TRUE;
  switch (key) {
    case WindowKey::Close:
      self->request_close();
      return TRUE;
    case WindowKey::Exit:
      self->request_exit();
      return TRUE;
    case WindowKey::None:
      return FALSE;
  }
  return FALSE;
}

gboolean WebWindow::on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->held_.reset(event->hardware_keycode % self->held_.size());
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  // Releases made while another window had the keyboard never came here.
  static_cast<WebWindow*>(data)->take_held_keys();
  return FALSE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer) {
  // Elsewhere the default menu offers only Back, Reload and the like, which would throw away
  // the page's state.
  if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
  return keep_editing_entries(menu) ? FALSE : TRUE;
}

void WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  App& app = self->app_;
  self->life_.command_sent();
  // Every answer is made on the main thread: WebKit crashes when a reply comes from a worker.
  Responder responder([&app, pending, window = self->self_](bool ok, std::string payload) mutable {
    app.post_to_main([pending = std::move(pending), window = std::move(window), ok,
                      payload = std::move(payload)] {
      if (ok) {
        auto answer = adopt(jsc_value_new_string(pending->context.get(), payload.c_str()));
        webkit_script_message_reply_return_value(pending->reply.get(), answer.get());
      } else {
        webkit_script_message_reply_return_error_message(pending->reply.get(), payload.c_str());
      }
      if (WebWindow* self = *window) self->act(self->life_.answered());
    });
  });

  if (!is_own_page(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_string(value)) {
    responder.reject("Commands are answered only for the application's own page");
    return;
  }
  GCharPtr request(jsc_value_to_string(value));
  dispatch(app, app.commands(), request.get(), std::move(responder));
}

// WebKitGTK sends a screen reader no event when the text of a live region changes, so the page's
// status lines would go unheard. The page hands each one here, and the window says it in a way
// that screen readers present whatever has the focus: only while the window is the one the user
// is in.
void WebWindow::on_announce(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!is_own_page(webkit_web_view_get_uri(self->view_)) || !jsc_value_is_string(value)) return;
  if (!gtk_window_is_active(GTK_WINDOW(self->window_))) return;
  GCharPtr text(jsc_value_to_string(value));
  const std::string valid = utf8_lossy(text.get());
  const std::string said(utf8_prefix(trim_white_space(valid), kAnnouncementLimit));
  if (said.empty()) return;
  // From the window rather than the view: Orca drops a second text that comes from a filler
  // soon after a first.
  self->announcer_.say(gtk_widget_get_accessible(self->window_), said);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // The view shows the application's page and nothing else.
      if (is_own_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace korvane::shell
