/*
 * Connects the page's command names to functions that read AppState, change a setting, start a
 * program or run a check, and answer through a Responder. The getters copy one field of the shared
 * state and resolve at once. The two save commands hand over to the settings functions, and
 * check_now goes through start_check, so its answer may come after the handler has returned.
 * make_commands ties names and required string arguments to these functions.
 */
#include "lib/commands.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "lib/app_state.hpp"
#include "lib/check_cycle.hpp"
#include "lib/settings.hpp"
#include "providers/notification_item.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"

namespace korvane {

namespace {

using shell::App;
using shell::Args;
using shell::Responder;

// Absent becomes JSON null, while a stored empty string stays "", so the page can tell the two
// apart.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void answer(const Responder& responder, const Result<void>& done) {
  if (done) {
    responder.resolve(nullptr);
  } else {
    responder.reject(done.error());
  }
}

AppState& state_of(App& app) { return app.state<AppState>(); }

// One function per command of the page; the names are the page's. A namespace of their own
// keeps them apart from the settings functions of the same names.
namespace command {

void get_notifications(App& app, const Args&, Responder responder) {
  // Encoded after the copy, outside the lock.
  auto items = state_of(app).notifications.get();
  responder.resolve_encoded(to_json(items));
}

void get_unread_count(App& app, const Args&, Responder responder) {
  responder.resolve(state_of(app).unread_count.get());
}

void get_last_check(App& app, const Args&, Responder responder) {
  responder.resolve(optional_text(state_of(app).last_check.get()));
}

void get_provider(App& app, const Args&, Responder responder) {
  responder.resolve(std::string(provider_to_text(state_of(app).provider.get())));
}

void save_provider(App& app, const Args& args, Responder responder) {
  // A rejection here means the running provider is unchanged, because the settings function stores
  // it only after the file is written.
  answer(responder, korvane::save_provider(state_of(app), app.data_dir(), args.at("provider")));
}

void get_token(App& app, const Args&, Responder responder) {
  responder.resolve(optional_text(state_of(app).token.get()));
}

void save_token(App& app, const Args& args, Responder responder) {
  // Unlike save_provider, a rejection can arrive with the new token already in use, since the
  // running value is set before the file is attempted.
  answer(responder, korvane::save_token(state_of(app), app.data_dir(), args.at("token")));
}

void open_url(App&, const Args& args, Responder responder) {
  Result<void> started = shell::start_program("xdg-open", {args.at("url")});
  if (started) {
    responder.resolve(nullptr);
  } else {
    responder.reject("Failed to open URL: " + started.error());
  }
}

void check_now(App& app, const Args&, Responder responder) {
  // The responder is captured by value because this callback can outlive the handler's frame. It
  // may run on the network thread, or before start_check returns when there is no token.
  start_check(app, [responder](Result<std::uint32_t> count) {
    if (count) {
      responder.resolve(count.value());
    } else {
      responder.reject(count.error());
    }
  });
}

}  // namespace command

}  // namespace

// Handlers fetch their arguments with args.at, so a key used there must also be listed in its
// entry here.
shell::CommandTable make_commands() {
  // Name, the keys that must be strings, and the function.
  return {
      {"get_notifications", {{}, command::get_notifications}},
      {"get_unread_count", {{}, command::get_unread_count}},
      {"get_last_check", {{}, command::get_last_check}},
      {"get_provider", {{}, command::get_provider}},
      {"save_provider", {{"provider"}, command::save_provider}},
      {"get_token", {{}, command::get_token}},
      {"save_token", {{"token"}, command::save_token}},
      {"open_url", {{"url"}, command::open_url}},
      {"check_now", {{}, command::check_now}},
  };
}

}  // namespace korvane
