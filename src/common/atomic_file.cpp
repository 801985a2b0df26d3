/*
 * Reads whole files and replaces files by way of a temporary one in the same directory. A
 * replacement is written, synced and closed under its temporary name before the rename puts it in
 * place, so an error up to then leaves the target untouched. Syncing after the rename instead
 * could let a crash leave the final name on incomplete data.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "common/fd.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

Error os_error(int error) { return Error{std::generic_category().message(error)}; }

// One write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// other 6. An interrupted call is repeated.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // Both bounds are inclusive, so the last index is the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(8, '\0');
  for (char& c : suffix) c = kAlphabet[pick(device)];
  return suffix;
}

}  // namespace

std::optional<std::string> read_file(const fs::path& path) {
  // Non-blocking, so that a FIFO at the path cannot hold up the caller; regular files ignore it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Text read before the error is dropped, so a partial file is never returned. An empty file
      // gives an empty string instead.
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

Result<void> write_file_atomically(const fs::path& dir, std::string_view name,
                                   std::string_view content, mode_t mode, Permissions permissions) {
  const fs::path target = dir / name;
  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    temp = dir / ("." + std::string(name) + "." + random_suffix());
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Only a name already taken is tried again, with a new suffix, up to 101 attempts in all.
    if (raw_fd < 0 && (errno != EEXIST || attempt == 100)) return os_error(errno);
  }
  Fd fd(raw_fd);
  // Takes the error by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](int error) -> Result<void> {
    ::unlink(temp.c_str());
    return os_error(error);
  };
  // With umask 077, open turns mode 0644 into 0600; this sets 0644 again.
  if (permissions == Permissions::kExact && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (auto written = write_all(fd.get(), content); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable. The new file is already in place, so a failure here
  // does not make the write fail.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace korvane
