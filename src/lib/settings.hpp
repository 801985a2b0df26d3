#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "lib/app_state.hpp"

namespace korvane {

inline constexpr std::string_view kTokenFile = "token.txt";
inline constexpr std::string_view kProviderFile = "provider.txt";

// Fills the token and the provider from the settings files in `dir`. Missing, unreadable or
// malformed files leave their setting as it was; only an unresolved `dir` is an error. Never
// creates anything.
Result<void> load_settings(AppState& state, const Result<std::filesystem::path>& dir);

// The running token changes first and whatever happens to the file; an empty text is a token.
Result<void> save_token(AppState& state, const Result<std::filesystem::path>& dir,
                        const std::string& token);

// Only "github" or "gitlab", exactly; the running selection changes once the file is written.
Result<void> save_provider(AppState& state, const Result<std::filesystem::path>& dir,
                           const std::string& text);

}  // namespace korvane
