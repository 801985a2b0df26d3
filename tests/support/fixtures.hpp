#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

// The source tree, from KORVANE_SOURCE_DIR, which the test command sets for every test.
std::filesystem::path source_dir();

// The bytes of tests/fixtures/<relative>; throws when the file cannot be read.
std::string read_fixture(std::string_view relative);

// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The permission bits of a file (0 when it cannot be queried).
unsigned mode_of(const std::filesystem::path& path);

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Creates or replaces a file with exactly `bytes`; throws when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::test
