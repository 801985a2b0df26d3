#include "lib/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

bool is_valid_utf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte rules out overlong forms, surrogates and code
    // points above U+10FFFF; later bytes only have to be continuation bytes.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// Every Unicode White_Space character, UTF-8 encoded. Each starts with a lead byte, so in valid
// UTF-8 a match at either end is always a whole character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t white_space_prefix(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view text) {
  for (auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
  while (std::size_t n = white_space_prefix(utf8)) utf8.remove_prefix(n);
  while (std::size_t n = white_space_suffix(utf8)) utf8.remove_suffix(n);
  return utf8;
}

namespace {

Error os_error(int error) { return Error{std::generic_category().message(error)}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Closes now so that a failing close (deferred write errors) can be reported.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The whole file as UTF-8 text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  // Non-blocking, so that a FIFO at the path cannot hold up start-up; regular files ignore it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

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
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string suffix(8, '\0');
  for (char& c : suffix) c = kAlphabet[pick(device)];
  return suffix;
}

// Replaces `dir`/`name` with `content` so that a reader, or a crash, sees either the old file
// or the new one, never a torn one. With `exact_mode` the file gets `mode` whatever the umask.
Result<void> write_atomically(const fs::path& dir, std::string_view name, std::string_view content,
                              mode_t mode, bool exact_mode) {
  const fs::path target = dir / name;
  fs::path temp;
  int raw_fd = -1;
  for (int attempt = 0; raw_fd < 0; ++attempt) {
    temp = dir / ("." + std::string(name) + "." + random_suffix());
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (raw_fd < 0 && (errno != EEXIST || attempt == 100)) return os_error(errno);
  }
  Fd fd(raw_fd);
  auto fail = [&](int error) -> Result<void> {
    ::unlink(temp.c_str());
    return os_error(error);
  };
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (auto written = write_all(fd.get(), content); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // Makes the rename itself durable. The new file is already in place, so a failure here
  // does not make the save fail.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

Result<void> ensure_directory(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Error{error.message()};
  return {};
}

}  // namespace

Result<void> load_settings(AppState& state, const Result<fs::path>& dir) {
  if (!dir) return Error{dir.error()};

  if (auto text = read_text(dir.value() / kTokenFile)) {
    std::string_view token = trim_white_space(*text);
    if (!token.empty()) state.token.set(std::string(token));
  }
  if (auto text = read_text(dir.value() / kProviderFile)) {
    if (auto provider = provider_from_text(trim_white_space(*text))) state.provider.set(*provider);
  }
  return {};
}

Result<void> save_token(AppState& state, const Result<fs::path>& dir, const std::string& token) {
  state.token.set(token);
  if (!dir) return Error{dir.error()};
  if (auto made = ensure_directory(dir.value()); !made) return made;
  return write_atomically(dir.value(), kTokenFile, token, 0600, true);
}

Result<void> save_provider(AppState& state, const Result<fs::path>& dir, const std::string& text) {
  std::optional<Provider> provider = provider_from_text(text);
  if (!provider) return Error{"Unknown provider: " + text};
  if (!dir) return Error{dir.error()};
  if (auto made = ensure_directory(dir.value()); !made) return made;
  if (auto written =
          write_atomically(dir.value(), kProviderFile, provider_to_text(*provider), 0666, false);
      !written) {
    return written;
  }
  state.provider.set(*provider);
  return {};
}

}  // namespace korvane
