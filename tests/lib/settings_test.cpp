/*
 * Checks how the token and the provider are loaded from and saved to two small files in a settings
 * directory. The loading table places files, directories or links at those paths and compares the
 * resulting state. The saving tests write through one AppState and read back through a fresh one,
 * so that only what reached the disk counts. They also pin down file modes, error texts and what
 * memory and disk hold after a failure: a token stays in memory even when its save fails, whereas
 * a provider changes only when its save succeeds.
 */
#include "lib/settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/case_name.hpp"
#include "support/fixtures.hpp"
#include "support/process_limits.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using test::ScopedFileSizeLimit;
using test::ScopedUmask;
using test::TempDir;

using test::mode_of;
using test::names_in;

// The 25 code points with Unicode's White_Space property. A trim that knows only the ASCII ones,
// or works byte by byte, would leave some of them behind.
std::string all_white_space() {
  return "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
         "\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
}

// What is found at a settings file's path before start-up.
struct FileSpec {
  // Only Bytes uses the bytes member; the other kinds describe paths that exist but give no
  // readable text.
  enum class Kind { Bytes, Directory, DanglingLink, FailingRead } kind = Kind::Bytes;
  std::string bytes;
};

FileSpec bytes(std::string text) { return {FileSpec::Kind::Bytes, std::move(text)}; }
const FileSpec kDirectory{FileSpec::Kind::Directory, {}};
const FileSpec kDanglingLink{FileSpec::Kind::DanglingLink, {}};
// Reading this kernel file at offset 0 fails with an input/output error, even as root.
const FileSpec kFailingRead{FileSpec::Kind::FailingRead, {}};

// Expects the parent directory to exist and nothing to be at the path yet. The directory kind gets
// a file inside it, and "nowhere" is never created, so that link has no target.
void place(const fs::path& path, const FileSpec& spec) {
  switch (spec.kind) {
    case FileSpec::Kind::Bytes:
      test::write_file(path, spec.bytes);
      break;
    case FileSpec::Kind::Directory:
      fs::create_directory(path);
      test::write_file(path / "inside", "gitlab");
      break;
    case FileSpec::Kind::DanglingLink:
      fs::create_symlink(path.parent_path() / "nowhere", path);
      break;
    case FileSpec::Kind::FailingRead:
      fs::create_symlink("/proc/self/mem", path);
      break;
  }
}

// An empty optional for a file means that none is placed; the last two members are the state
// expected after loading.
struct LoadCase {
  const char* name;
  std::optional<FileSpec> token_file;
  std::optional<FileSpec> provider_file;
  std::optional<std::string> token;
  Provider provider;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadSettings : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadSettings, FillsStateFromFiles) {
  const LoadCase& c = GetParam();
  TempDir dir;
  if (c.token_file) place(dir.path() / "token.txt", *c.token_file);
  if (c.provider_file) place(dir.path() / "provider.txt", *c.provider_file);

  AppState state;
  // Loading must succeed in every case, even when a file cannot be read: the setting then keeps
  // its default.
  ASSERT_TRUE(load_settings(state, dir.path()).ok());
  EXPECT_EQ(state.token.get(), c.token);
  EXPECT_EQ(state.provider.get(), c.provider);
}

// Only the ends are trimmed, so "tok en" keeps its inner space. U+FEFF and U+200B are not white
// space: they stay in the token, and they stop the provider from matching. Bytes that are not
// valid UTF-8, such as the surrogate ED A0 80 or the overlong C0 AF, make the whole file count as
// absent. An unrecognised provider falls back to GitHub, and the last case shows that the two
// files are read independently.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadSettings,
    ::testing::Values(
        LoadCase{"NoFiles", std::nullopt, std::nullopt, std::nullopt, Provider::GitHub},
        LoadCase{"TrailingLineEnd", bytes("ghp_abc\n"), bytes("gitlab\n"), "ghp_abc",
                 Provider::GitLab},
        LoadCase{"TrailingCrLf", bytes("ghp_abc\r\n"), bytes("\tgitlab\r\n"), "ghp_abc",
                 Provider::GitLab},
        LoadCase{"OnlySpacesAndLineEnds", bytes("  \n\t \r\n "), bytes(" \n"), std::nullopt,
                 Provider::GitHub},
        LoadCase{"EmptyFiles", bytes(""), bytes(""), std::nullopt, Provider::GitHub},
        LoadCase{"NonBreakingSpacesAround", bytes("\u00A0\u3000tok en\u2003\u00A0"),
                 bytes("\u00A0gitlab\u202F"), "tok en", Provider::GitLab},
        LoadCase{"EveryWhiteSpaceAround", bytes(all_white_space() + "t" + all_white_space()),
                 bytes(all_white_space() + "gitlab" + all_white_space()), "t", Provider::GitLab},
        LoadCase{"InvisibleButNotWhiteSpace", bytes("\uFEFFtok\u200B"), bytes("\uFEFFgitlab"),
                 "\uFEFFtok\u200B", Provider::GitHub},
        LoadCase{"ProviderCaseMatters", std::nullopt, bytes("GitLab"), std::nullopt,
                 Provider::GitHub},
        LoadCase{"ProviderWithExtraText", std::nullopt, bytes("gitlab.com"), std::nullopt,
                 Provider::GitHub},
        LoadCase{"InvalidUtf8", bytes("tok\xFF"), bytes("gitlab\xC0\xAF"), std::nullopt,
                 Provider::GitHub},
        LoadCase{"EncodedSurrogate", bytes("\xED\xA0\x80tok"), std::nullopt, std::nullopt,
                 Provider::GitHub},
        LoadCase{"DirectoriesInsteadOfFiles", kDirectory, kDirectory, std::nullopt,
                 Provider::GitHub},
        LoadCase{"DanglingLinks", kDanglingLink, kDanglingLink, std::nullopt, Provider::GitHub},
        LoadCase{"ReadFails", kFailingRead, kFailingRead, std::nullopt, Provider::GitHub},
        LoadCase{"BrokenTokenDoesNotStopProvider", kFailingRead, bytes("gitlab"), std::nullopt,
                 Provider::GitLab}),
    test::kCaseName);

// A missing directory is the normal first start: loading reports success and leaves the disk as it
// was.
TEST(LoadSettingsDirectory, NeverCreatesIt) {
  TempDir root;
  const fs::path dir = root.path() / "share" / "app";
  AppState state;
  ASSERT_TRUE(load_settings(state, dir).ok());
  EXPECT_FALSE(fs::exists(root.path() / "share"));
}

// The directory argument can carry an error in place of a path; loading must pass that text on
// unchanged and set no token.
TEST(LoadSettingsDirectory, UnresolvedIsTheResolversError) {
  AppState state;
  Result<void> loaded = load_settings(state, Error{"Could not determine the home directory"});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Could not determine the home directory");
  EXPECT_EQ(state.token.get(), std::nullopt);
}

// Each test starts with no settings directory, so the first successful save has to create both
// levels.
class SaveSettings : public ::testing::Test {
 protected:
  // A directory that does not exist yet, with a missing parent.
  fs::path dir() const { return root_.path() / "share" / "dev.korvane"; }
  fs::path token_file() const { return dir() / "token.txt"; }
  fs::path provider_file() const { return dir() / "provider.txt"; }

  // What the next start-up would see.
  struct Loaded {
    std::optional<std::string> token;
    Provider provider;
  };
  // Uses a new AppState, so nothing held in state_ can hide a value missing from disk. EXPECT is
  // used because ASSERT cannot return from a function that yields a value.
  Loaded reloaded() const {
    AppState fresh;
    EXPECT_TRUE(load_settings(fresh, dir()).ok());
    return {fresh.token.get(), fresh.provider.get()};
  }

  TempDir root_;
  AppState state_;
};

// For "  ghp_spaced", a no-break space and a line end, state and file keep every byte, and only
// the reload gives "ghp_spaced". An empty token is held as a value until the reload turns it into
// none.
TEST_F(SaveSettings, TokenIsKeptExactlyAndTrimmedOnlyWhenReloaded) {
  struct Case {
    std::string saved;
    std::optional<std::string> after_reload;
  };
  for (const Case& c : {Case{"  ghp_spaced\u00A0\n", "ghp_spaced"}, Case{"", std::nullopt},
                        Case{"t\u00F6k\u20AC n", "t\u00F6k\u20AC n"}}) {
    SCOPED_TRACE(c.saved);
    ASSERT_TRUE(save_token(state_, dir(), c.saved).ok());
    EXPECT_EQ(state_.token.get(), c.saved);
    EXPECT_EQ(test::read_file(token_file()), c.saved);
    EXPECT_EQ(reloaded().token, c.after_reload);
  }
  // All three saves went to the same path, so a single name means that each replaced the last and
  // no temporary file stayed behind.
  EXPECT_THAT(names_in(dir()), ElementsAre("token.txt"));
}

TEST_F(SaveSettings, ProviderFileHoldsTheNameAlone) {
  ASSERT_TRUE(save_provider(state_, dir(), "gitlab").ok());
  EXPECT_EQ(state_.provider.get(), Provider::GitLab);
  // No line end is added; the second save also shows that the old content is replaced, not
  // appended to.
  EXPECT_EQ(test::read_file(provider_file()), "gitlab");
  EXPECT_EQ(reloaded().provider, Provider::GitLab);

  ASSERT_TRUE(save_provider(state_, dir(), "github").ok());
  EXPECT_EQ(state_.provider.get(), Provider::GitHub);
  EXPECT_EQ(test::read_file(provider_file()), "github");
  EXPECT_THAT(names_in(dir()), ElementsAre("provider.txt"));
}

// The provider is saved first, so a token save that rewrote or dropped the other file would show
// in the reload.
TEST_F(SaveSettings, SavesTouchOnlyTheirOwnSetting) {
  ASSERT_TRUE(save_provider(state_, dir(), "gitlab").ok());
  ASSERT_TRUE(save_token(state_, dir(), "tok").ok());
  Loaded fresh = reloaded();
  EXPECT_EQ(fresh.token, "tok");
  EXPECT_EQ(fresh.provider, Provider::GitLab);
}

TEST_F(SaveSettings, DirectoriesAndFilesGetTheirPermissions) {
  // With this mask, directories get 0777 less 027 = 0750 and the provider file 0666 less 027 =
  // 0640. The token file is 0600 regardless of the mask.
  ScopedUmask mask(027);
  ASSERT_TRUE(save_token(state_, dir(), "tok").ok());
  ASSERT_TRUE(save_provider(state_, dir(), "github").ok());
  EXPECT_EQ(mode_of(root_.path() / "share"), 0750u);
  EXPECT_EQ(mode_of(dir()), 0750u);
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(provider_file()), 0640u);
}

TEST_F(SaveSettings, TokenFileEndsOwnerOnlyWhateverItWasBefore) {
  // Under 0277 a file created with 0600 would end up as 0400, so the mode must be set explicitly.
  // That mask comes last because the directories are made in the first round; created under it,
  // they would be 0500 and closed to writing.
  for (mode_t umask_value : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(umask_value);
    ScopedUmask mask(umask_value);
    fs::create_directories(dir());
    test::write_file(token_file(), "old");
    // Opens the old file to everyone, so a save that kept the existing mode would be caught.
    fs::permissions(token_file(), fs::perms::all);
    ASSERT_TRUE(save_token(state_, dir(), "new").ok());
    EXPECT_EQ(mode_of(token_file()), 0600u);
    EXPECT_EQ(test::read_file(token_file()), "new");
  }
}

// Names are matched exactly, without trimming or case folding, and the error repeats the text as
// given. The missing "share" shows that the name is checked before any directory is made.
TEST_F(SaveSettings, UnknownProviderIsRefusedAndChangesNothing) {
  for (const std::string text : {"gitlab ", "GitLab", "", " github", "gitlab\n", "bitbucket"}) {
    SCOPED_TRACE(text);
    Result<void> saved = save_provider(state_, dir(), text);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Unknown provider: " + text);
    EXPECT_EQ(state_.provider.get(), Provider::GitHub);
    EXPECT_FALSE(fs::exists(root_.path() / "share"));
  }
}

TEST_F(SaveSettings, UnwritableLocationGivesTheSystemText) {
  // A regular file where a parent directory must be: not even root can create below it.
  test::write_file(root_.path() / "share", "not a directory");
  // Set to something other than the default, so that a failed save of "github" which still changed
  // the state would be noticed.
  state_.provider.set(Provider::GitLab);

  Result<void> token = save_token(state_, dir(), "new-token");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "Not a directory");
  // The token is put into the state although the write failed, so it serves until the program
  // ends. The provider below keeps its old value.
  EXPECT_EQ(state_.token.get(), "new-token");

  Result<void> provider = save_provider(state_, dir(), "github");
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), "Not a directory");
  EXPECT_EQ(state_.provider.get(), Provider::GitLab);
}

TEST_F(SaveSettings, DirectoryWhereTheFileMustBeGivesTheSystemText) {
  // Makes directories named token.txt and provider.txt, each with an entry inside, so neither can
  // be replaced by a file.
  fs::create_directories(token_file() / "inside");
  fs::create_directories(provider_file() / "inside");

  Result<void> token = save_token(state_, dir(), "tok");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "Is a directory");
  Result<void> provider = save_provider(state_, dir(), "gitlab");
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), "Is a directory");
  EXPECT_EQ(state_.provider.get(), Provider::GitHub);
  // Only the two directories remain, so the failed saves left no temporary files beside them.
  EXPECT_THAT(names_in(dir()), ElementsAre("provider.txt", "token.txt"));
}

// With no directory there is nowhere to write, yet the same split holds: the token is taken into
// memory, the provider is not.
TEST_F(SaveSettings, UnresolvedDirectoryGivesTheResolversText) {
  const Error unresolved{"Could not determine the home directory"};
  Result<void> token = save_token(state_, unresolved, "tok");
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), unresolved.text);
  EXPECT_EQ(state_.token.get(), "tok");

  Result<void> provider = save_provider(state_, unresolved, "gitlab");
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error(), unresolved.text);
  EXPECT_EQ(state_.provider.get(), Provider::GitHub);
}

TEST_F(SaveSettings, WriteFailingHalfWayLeavesTheOldFileWhole) {
  ASSERT_TRUE(save_token(state_, dir(), "old-token").ok());
  const std::string long_token(4096, 'x');
  // The limit lives only inside the lambda, so it is lifted before the checks below run and
  // GoogleTest writes its output. The 4096-byte token passes the 100-byte limit part way through
  // the write.
  Result<void> saved = [&] {
    ScopedFileSizeLimit limit(100);
    return save_token(state_, dir(), long_token);
  }();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "File too large");
  EXPECT_EQ(state_.token.get(), long_token);
  // The old text must survive in full, so the new content cannot be written over the file in
  // place. The single name after it shows that the partial copy was removed.
  EXPECT_EQ(test::read_file(token_file()), "old-token");
  EXPECT_THAT(names_in(dir()), ElementsAre("token.txt"));
}

}  // namespace
}  // namespace korvane
