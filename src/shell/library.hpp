#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace korvane::shell {

// One entry point of a library loaded at run time: its name and the member of `Api` that
// receives it, whose type is the entry point's signature.
template <class Api, class Signature>
struct Symbol {
  const char* name;
  Signature* Api::*slot;
};
template <class Api, class Signature>
Symbol(const char*, Signature* Api::*) -> Symbol<Api, Signature>;

// A shared library opened with dlopen, closed when the handle goes unless it is kept.
class Library {
 public:
  // Opens the first of `names` that loads. `what` names the library in errors ("tray library"),
  // which list every name tried.
  static Result<Library> open_first(const std::vector<std::string>& names, std::string what);

  Library(Library&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        what_(std::move(other.what_)),
        kept_(other.kept_) {}
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Leaves the library loaded for the rest of the process: one that registers GObject types
  // must stay, as types cannot be unregistered.
  void keep() { kept_ = true; }

  // The address of `name`, or null when the library has none.
  void* address(const char* name) const;

  // Fills an `Api` from a table of its symbols; the error names the first one missing.
  template <class Api, class... Signatures>
  Result<Api> resolve(const std::tuple<Symbol<Api, Signatures>...>& symbols) const {
    Api api{};
    const char* missing = nullptr;
    std::apply(
        [&](const auto&... symbol) {
          // Stops at the first symbol that is not there.
          (void)((bind(api, symbol) || (missing = symbol.name, false)) && ...);
        },
        symbols);
    if (missing) return Error{"The " + what_ + " has no " + missing};
    return api;
  }

 private:
  Library(void* handle, std::string what) : handle_(handle), what_(std::move(what)) {}

  template <class Api, class Signature>
  bool bind(Api& api, const Symbol<Api, Signature>& symbol) const {
    api.*symbol.slot = reinterpret_cast<Signature*>(address(symbol.name));
    return api.*symbol.slot != nullptr;
  }

  void* handle_ = nullptr;
  std::string what_;
  bool kept_ = false;
};

}  // namespace korvane::shell
