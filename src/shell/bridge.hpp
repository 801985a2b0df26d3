#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvane::shell {

class App;

// The answer to one call from the page. Copies share one reply; the first answer wins and is
// delivered on the main thread, whatever thread gives it. A call that is never answered is
// rejected when its last copy goes away, so the page never waits forever.
class Responder {
 public:
  using Send = std::function<void(bool ok, std::string payload)>;
  explicit Responder(Send send);

  void resolve(const nlohmann::json& value) const;
  // An answer already encoded as JSON text, for values whose key order nlohmann::json would
  // not keep.
  void resolve_encoded(std::string json) const;
  void reject(const std::string& text) const;

 private:
  struct Reply;
  std::shared_ptr<Reply> reply_;
};

using Args = std::map<std::string, std::string, std::less<>>;

struct Command {
  std::vector<std::string> string_args;  // keys that must be present as JSON strings
  std::function<void(App&, const Args&, Responder)> run;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

// Validates one call from the page and runs its command; bridge-level rejections name the
// command and, for an argument, its key.
void dispatch(App& app, const CommandTable& commands, const std::string& request,
              Responder responder);

}  // namespace korvane::shell
