#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace korvane {

// The whole file, or nothing when it is missing or cannot be read. A FIFO at the path does not
// hold the caller up.
std::optional<std::string> read_file(const std::filesystem::path& path);

enum class Permissions {
  kMaskedByUmask,  // `mode` less the process's umask, as open(2) gives it
  kExact,          // `mode` whatever the umask
};

// Replaces `dir`/`name` with `content` so that a reader, or a crash, sees either the old file
// or the new one, never a torn one. Errors are the system's text ("Is a directory"); a failed
// write leaves the old file and no temporary file behind.
Result<void> write_file_atomically(const std::filesystem::path& dir, std::string_view name,
                                   std::string_view content, mode_t mode, Permissions permissions);

}  // namespace korvane
