// The icon as a small theme on disk: what a tray host that looks it up by name finds at the size
// it draws, and where the folder lives with and without a session runtime folder.
#include "shell/icon_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "assets/default_icon.hpp"
#include "assets/icon_theme.hpp"
#include "support/temp_dir.hpp"

namespace korvane::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr const char* kAppId = "dev.korvane.korvane";

Icon default_icon() {
  return Icon{32, 32, {default_icon_rgba().begin(), default_icon_rgba().end()}};
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

std::optional<Size> decoded_size(const fs::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  Size size{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  g_object_unref(pixbuf);
  return size;
}

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class IconFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }

  test::TempDir runtime_;
  test::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv cache_env_{"XDG_CACHE_HOME", std::nullopt};
};

TEST_F(IconFolderTest, EverySizeIsInTheRuntimeFolderAndAHostFindsTheOneItDraws) {
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_.path().string()};
  auto folder = IconFolder::write(kAppId, korvane::icon_theme(), default_icon());
  ASSERT_TRUE(folder) << folder.error();
  const fs::path root = folder.value()->theme_path();
  EXPECT_EQ(root, runtime_.path() / kAppId);
  EXPECT_EQ(folder.value()->icon_name(), kAppId);
  struct stat info {};
  ASSERT_EQ(stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  for (int size : {16, 22, 24, 32, 48, 64, 128}) {
    const std::string folder_name = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(decoded_size(root / "hicolor" / folder_name / "apps" / "dev.korvane.korvane.png"),
              (Size{size, size}))
        << folder_name;
  }
  const fs::path svg = root / "hicolor/scalable/apps/dev.korvane.korvane.svg";
  EXPECT_TRUE(decoded_size(svg)) << "the scalable picture does not decode";

  // As a GTK-based host does with the item's IconThemePath: at the panel's size, and at twice
  // that on a scaled display, the picture comes from this folder at that size.
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_append_search_path(theme, root.c_str());
  for (auto [size, scale] : {std::pair{22, 1}, {22, 2}, {16, 1}, {24, 2}}) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(theme, kAppId, size, scale,
                                                             GTK_ICON_LOOKUP_FORCE_SIZE);
    ASSERT_NE(info, nullptr) << size << "@" << scale;
    EXPECT_THAT(gtk_icon_info_get_filename(info), StartsWith(root.string()));
    GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size * scale) << size << "@" << scale;
    g_object_unref(pixbuf);
    g_object_unref(info);
  }
  g_object_unref(theme);
}

TEST_F(IconFolderTest, WithoutARuntimeFolderItIsPrivateTemporaryAndGoesAway) {
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  fs::path root;
  {
    auto folder = IconFolder::write(kAppId, korvane::icon_theme(), default_icon());
    ASSERT_TRUE(folder) << folder.error();
    root = folder.value()->theme_path();
    EXPECT_EQ(root.parent_path(), fs::path(g_get_tmp_dir()));
    EXPECT_THAT(root.filename().string(), StartsWith(std::string(kAppId) + "-"));
    struct stat info {};
    ASSERT_EQ(stat(root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(decoded_size(root / "hicolor/48x48/apps/dev.korvane.korvane.png"));
  }
  EXPECT_FALSE(fs::exists(root)) << root;
  EXPECT_TRUE(fs::is_empty(home_.path())) << "something was left in the home directory";
}

TEST_F(IconFolderTest, TheDefaultIconAloneWhenThereAreNoThemePictures) {
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_.path().string()};
  auto folder = IconFolder::write(kAppId, {}, default_icon());
  ASSERT_TRUE(folder) << folder.error();
  const fs::path root = folder.value()->theme_path();
  EXPECT_EQ(decoded_size(root / "hicolor/32x32/apps/dev.korvane.korvane.png"), (Size{32, 32}));

  Icon broken = default_icon();
  broken.rgba.pop_back();
  auto refused = IconFolder::write(kAppId, {}, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The tray icon image is malformed");
}

}  // namespace
}  // namespace korvane::shell
