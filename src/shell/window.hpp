#pragma once

#include <string>

#include "common/result.hpp"

namespace korvane::shell {

// A window as the application sees it. Every call is made on the main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> focus() = 0;
  virtual Result<bool> is_visible() const = 0;
  // Fire and forget: the script's outcome is not reported.
  virtual Result<void> eval(const std::string& script) = 0;
};

}  // namespace korvane::shell
