#include "shell/app.hpp"

#include <gdk/gdkwayland.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shell/data_dir.hpp"
#include "shell/gobject.hpp"
#include "shell/sandbox.hpp"
#include "shell/web_window.hpp"

namespace korvane::shell {

struct App::Loop {
  Owned<GMainLoop, g_main_loop_unref> loop{g_main_loop_new(nullptr, FALSE)};
};

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// What WebKit would hand into the sandbox from the display GTK opened.
SandboxSession this_session() {
  SandboxSession session{.session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                         .runtime_dir = g_get_user_runtime_dir()};
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    session.wayland_display = display ? display : "wayland-0";
  }
  return session;
}

}  // namespace

App::~App() = default;

Result<std::filesystem::path> App::data_dir() const {
  return shell::data_dir(config_.identity.identifier);
}

Window* App::window(std::string_view label) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& w) { return w->label() == label; });
  return it == windows_.end() ? nullptr : it->get();
}

TrayIcon* App::tray(std::string_view id) {
  auto it =
      std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id() == id; });
  return it == trays_.end() ? nullptr : it->get();
}

void App::add_window(std::unique_ptr<Window> window) { windows_.push_back(std::move(window)); }

void App::add_tray(std::unique_ptr<TrayIcon> tray) { trays_.push_back(std::move(tray)); }

void App::post_to_main(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke: the latter runs at once when called on
  // the main thread, and callers rely on never re-entering themselves.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)),
                  delete_function);
}

void App::run_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  const auto ms = static_cast<guint>(delay.count());
  // Whole seconds go through the coarse timer so that GLib can batch wake-ups.
  if (ms >= 1000 && ms % 1000 == 0) {
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, ms / 1000, run_once, task, delete_function);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, task, delete_function);
  }
}

void App::exit(int status) {
  requested_exit_ = status;
  if (loop_) g_main_loop_quit(loop_->loop.get());
}

bool App::emit(RunEvent event) {
  bool prevented = false;
  event.prevented_ = &prevented;
  if (on_event_) on_event_(*this, event);
  return prevented;
}

Result<void> App::start(RunCallback on_event) {
  on_event_ = std::move(on_event);
  // Before any web context exists: WebKit starts its processes with it.
  if (sandbox_probe_) {
    sandboxed_ = sandbox_probe_->settle(this_session());
    sandbox_probe_.reset();
  }
  if (!config_.headless) {
    for (const auto& window_config : config_.windows) {
      auto window = WebWindow::create(*this, window_config);
      if (!window) {
        return Error{"could not create the window \"" + window_config.label +
                     "\": " + window.error()};
      }
      add_window(std::move(window).value());
    }
  }
  if (setup_) {
    if (auto done = setup_(*this); !done) return Error{"setup failed: " + done.error()};
  }
  return {};
}

int App::run(RunCallback on_event) {
  loop_ = std::make_unique<Loop>();
  if (auto started = start(std::move(on_event)); !started) {
    std::fprintf(stderr, "Korvane: %s\n", started.error().c_str());
    return 1;
  }

  emit({RunEvent::Kind::Ready, {}});
  g_main_loop_run(loop_->loop.get());
  emit({RunEvent::Kind::Exit, {}});

  // Leaving: the tray icon is removed from the panel and the window closed.
  trays_.clear();
  windows_.clear();
  return requested_exit_.value_or(0);
}

Result<std::unique_ptr<App>> Builder::build(Config config) {
  // GTK names the window to the desktop by the program name: the Wayland app id and the X11
  // class, by which the desktop finds the window's entry (its name and icon). It is read once,
  // when GTK opens the display.
  const std::string& app_id = config.identity.identifier;
  if (!config.headless && !app_id.empty()) g_set_prgname(app_id.c_str());
  // Whether the web process can be confined takes a run of bubblewrap: it runs while GTK starts.
  std::unique_ptr<SandboxProbe> sandbox_probe;
  if (!config.headless) sandbox_probe = std::make_unique<SandboxProbe>(config.sandbox);
  if (!config.headless && !gtk_init_check(nullptr, nullptr)) {
    return Error{"cannot open the display (is DISPLAY set?)"};
  }
  // GTK capitalises the first letter for the X11 class; desktops compare it with the entry's
  // StartupWMClass and its file name as they are.
  if (!config.headless && !app_id.empty()) gdk_set_program_class(app_id.c_str());
  std::unique_ptr<App> app(new App());
  app->config_ = std::move(config);
  app->states_ = std::move(states_);
  app->commands_ = std::move(commands_);
  app->setup_ = std::move(setup_);
  app->sandbox_probe_ = std::move(sandbox_probe);
  return app;
}

}  // namespace korvane::shell
