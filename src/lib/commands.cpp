#include "lib/commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "lib/app_state.hpp"
#include "lib/settings.hpp"
#include "providers/notification_item.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"

namespace korvane {

namespace {

using shell::App;
using shell::Args;
using shell::Command;
using shell::Responder;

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

void check_now(App& app, const Fetcher& fetch, const Responder& responder) {
  start_check(app, fetch, [responder](Result<std::uint32_t> count) {
    if (count) {
      responder.resolve(count.value());
    } else {
      responder.reject(count.error());
    }
  });
}

}  // namespace

shell::CommandTable make_commands(Fetcher fetch) {
  shell::CommandTable commands;
  commands["get_notifications"] = Command{{}, [](App& app, const Args&, Responder responder) {
                                            // Encoded after the copy, outside the lock.
                                            auto items = app.state<AppState>().notifications.get();
                                            responder.resolve_encoded(to_json(items));
                                          }};
  commands["get_unread_count"] =
      Command{{}, [](App& app, const Args&, Responder responder) {
                responder.resolve(app.state<AppState>().unread_count.get());
              }};
  commands["get_last_check"] =
      Command{{}, [](App& app, const Args&, Responder responder) {
                responder.resolve(optional_text(app.state<AppState>().last_check.get()));
              }};
  commands["get_provider"] = Command{
      {}, [](App& app, const Args&, Responder responder) {
        responder.resolve(std::string(provider_to_text(app.state<AppState>().provider.get())));
      }};
  commands["save_provider"] =
      Command{{"provider"}, [](App& app, const Args& args, Responder responder) {
                answer(responder,
                       save_provider(app.state<AppState>(), app.data_dir(), args.at("provider")));
              }};
  commands["get_token"] =
      Command{{}, [](App& app, const Args&, Responder responder) {
                responder.resolve(optional_text(app.state<AppState>().token.get()));
              }};
  commands["save_token"] = Command{
      {"token"}, [](App& app, const Args& args, Responder responder) {
        answer(responder, save_token(app.state<AppState>(), app.data_dir(), args.at("token")));
      }};
  commands["open_url"] = Command{{"url"}, [](App&, const Args& args, Responder responder) {
                                   Result<void> started =
                                       shell::start_program("xdg-open", {args.at("url")});
                                   if (started) {
                                     responder.resolve(nullptr);
                                   } else {
                                     responder.reject("Failed to open URL: " + started.error());
                                   }
                                 }};
  commands["check_now"] =
      Command{{}, [fetch = std::move(fetch)](App& app, const Args&, Responder responder) {
                check_now(app, fetch, responder);
              }};
  return commands;
}

}  // namespace korvane
