// Tests keep the applications they build as the program keeps its own (see class App).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace korvane::test {

// Keeps `app` until the process ends, never destroyed. Main thread.
inline shell::App& keep(std::unique_ptr<shell::App> app) {
  // Never destroyed either: the process may end while a kept application's threads still run.
  static auto* kept = new std::vector<std::unique_ptr<shell::App>>();
  kept->push_back(std::move(app));
  return *kept->back();
}

}  // namespace korvane::test
