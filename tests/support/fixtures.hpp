#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::test {

// The source tree, from KORVANE_SOURCE_DIR, which the test command sets for every test.
std::filesystem::path source_dir();

// The bytes of tests/fixtures/<relative>; throws when the file cannot be read.
std::string read_fixture(std::string_view relative);

// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Creates or replaces a file with exactly `bytes`; throws when it cannot be written.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvane::test
