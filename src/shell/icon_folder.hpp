#pragma once

#include <glib.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/app_config.hpp"
#include "shell/gobject.hpp"

namespace korvane::shell {

// The application icon as a small hicolor icon theme on disk, for tray hosts that take an icon
// by name and a theme folder and pick the size they draw, with one picture at the top for hosts
// that search that folder alone. It lives in the session's runtime folder; without one, in a
// private temporary folder that goes away when the process ends.
class IconFolder {
 public:
  // Writes `icons`, or the single `fallback` picture when there are none, under the name
  // `app_id`. Main thread.
  static Result<std::unique_ptr<IconFolder>> write(const std::string& app_id,
                                                   std::span<const ThemeIcon> icons,
                                                   const Icon& fallback);
  ~IconFolder();
  IconFolder(const IconFolder&) = delete;
  IconFolder& operator=(const IconFolder&) = delete;

  // The folder to hand over as the icon theme path, and the icon's name in it.
  const std::filesystem::path& theme_path() const { return root_; }
  const std::string& icon_name() const { return name_; }

 private:
  IconFolder(std::filesystem::path root, std::string name, bool temporary);

  struct Ending;
  static gboolean on_signal(gpointer ending);

  std::filesystem::path root_;
  std::string name_;
  bool temporary_ = false;
  std::vector<SourceId> signal_sources_;
};

}  // namespace korvane::shell
