/*
 * Turns a request's text into a command call: parse, look up the name, copy the declared
 * arguments, run. Each failed check rejects through the same responder the command would have
 * answered with, and the shared Reply lets one answer through.
 */
#include "shell/bridge.hpp"

#include <mutex>

namespace korvane::shell {

struct Responder::Reply {
  explicit Reply(Send s) : send(std::move(s)) {}
  // Runs once no copy is left, so the flag needs no lock here.
  ~Reply() {
    if (!answered) send(false, "The command ended without an answer");
  }

  // True for the first caller alone. The lock is released before `send` runs, so a callback that
  // answers again gets false instead of deadlocking.
  bool claim() {
    std::lock_guard lock(mutex);
    return !std::exchange(answered, true);
  }

  Send send;
  std::mutex mutex;
  bool answered = false;
};

Responder::Responder(Send send) : reply_(std::make_shared<Reply>(std::move(send))) {}

void Responder::resolve(const nlohmann::json& value) const {
  if (reply_->claim()) {
    // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw after the
    // reply was already claimed.
    reply_->send(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

void Responder::resolve_encoded(std::string json) const {
  if (reply_->claim()) reply_->send(true, std::move(json));
}

void Responder::reject(const std::string& text) const {
  if (reply_->claim()) reply_->send(false, text);
}

void dispatch(App& app, const CommandTable& commands, const std::string& request,
              Responder responder) {
  // Without exceptions, bad JSON yields a discarded value, which is not an object.
  auto envelope = nlohmann::json::parse(request, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("command") || !envelope["command"].is_string()) {
    responder.reject("Malformed command request");
    return;
  }
  const std::string name = envelope["command"].get<std::string>();
  auto command = commands.find(name);
  if (command == commands.end()) {
    responder.reject("Unknown command: " + name);
    return;
  }

  // Absent or non-object "args" count as empty: a command without string_args still runs, others
  // are rejected at their first key.
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  auto found = envelope.find("args");
  const nlohmann::json& given = found != envelope.end() && found->is_object() ? *found : kNoArgs;
  Args args;
  for (const auto& key : command->second.string_args) {
    auto member = given.find(key);
    if (member == given.end() || !member->is_string()) {
      responder.reject("Invalid argument \"" + key + "\" for command " + name +
                       ": expected a string");
      return;
    }
    args.emplace(key, member->get<std::string>());
  }

  try {
    // The command gets a copy, so the catch can still reject; after an earlier answer that does
    // nothing.
    command->second.run(app, args, responder);
  } catch (const std::exception& e) {
    responder.reject(e.what());
  }
}

}  // namespace korvane::shell
