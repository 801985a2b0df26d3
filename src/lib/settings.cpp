/*
 * Moves the token and provider between AppState and two small files in the settings directory.
 * Loading tolerates bad files and trims their text, while saving creates the directory and
 * replaces a file atomically. The two save functions differ in order: the token takes effect
 * before the write, the provider after it.
 */
#include "lib/settings.hpp"

#include <optional>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/utf8.hpp"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The whole file as UTF-8 text, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::optional<std::string> text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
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
    // The view points into `text`, hence the copy into a string below. A file holding "abc" and a
    // newline yields "abc"; one of only white space sets nothing.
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
  // Exactly 0600, whatever the umask, keeps the token readable by its owner alone; the provider
  // file below follows the umask, so 022 gives it 0644.
  return write_file_atomically(dir.value(), kTokenFile, token, 0600, Permissions::kExact);
}

Result<void> save_provider(AppState& state, const Result<fs::path>& dir, const std::string& text) {
  std::optional<Provider> provider = provider_from_text(text);
  // Rejected before the directory or file is touched, so a bad name leaves both disk and state
  // alone.
  if (!provider) return Error{"Unknown provider: " + text};
  if (!dir) return Error{dir.error()};
  if (auto made = ensure_directory(dir.value()); !made) return made;
  if (auto written = write_file_atomically(dir.value(), kProviderFile, provider_to_text(*provider),
                                           0666, Permissions::kMaskedByUmask);
      !written) {
    return written;
  }
  state.provider.set(*provider);
  return {};
}

}  // namespace korvane
