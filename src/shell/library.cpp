/*
 * Loads a shared library from the first candidate name that works, looks up its symbols, and gives
 * each dlopen handle a single owner across moves.
 */
#include "shell/library.hpp"

#include <dlfcn.h>

namespace korvane::shell {

Result<Library> Library::open_first(const std::vector<std::string>& names, std::string what) {
  std::string tried;
  for (const auto& name : names) {
    // RTLD_NOW makes a library with unresolved symbols fail here, where the next name can still be
    // tried.
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return Library(handle, std::move(what));
    }
    tried += (tried.empty() ? "" : ", ") + name;
  }
  return Error{"Could not load the " + what + " (tried " + tried + ")"};
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ && !kept_) dlclose(handle_);
    // Leaves the source null, so its destructor does not close the handle now owned here.
    handle_ = std::exchange(other.handle_, nullptr);
    what_ = std::move(other.what_);
    kept_ = other.kept_;
  }
  return *this;
}

Library::~Library() {
  if (handle_ && !kept_) dlclose(handle_);
}

void* Library::address(const char* name) const { return dlsym(handle_, name); }

}  // namespace korvane::shell
