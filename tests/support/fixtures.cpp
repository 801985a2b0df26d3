/*
 * Gives tests whole-file reads and writes, directory listings and permission bits. Fixture reads
 * take their root from the environment and then go through the ordinary file reader, so a missing
 * variable and a missing file both throw. Only the permission query reports failure through its
 * return value.
 */
#include "support/fixtures.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace korvane::test {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  // An empty value would otherwise yield a relative path, resolved against the current directory.
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("KORVANE_SOURCE_DIR is not set; run the tests through ctest");
  }
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type but keeps setuid, setgid and sticky: 0100644 becomes 0644.
  return info.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename());
  }
  return {names.begin(), names.end()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing first brings out errors on buffered bytes, which the destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string read_fixture(std::string_view relative) {
  return read_file(source_dir() / "tests" / "fixtures" / relative);
}

}  // namespace korvane::test
