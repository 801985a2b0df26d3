// The icon as a small theme on disk: what a tray host that looks it up by name finds at the size
// it draws, whether it searches the folder alone or adds it to a full theme, and where the
// folder lives with and without a session runtime folder.
#include "shell/icon_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "assets/default_icon.hpp"
#include "assets/icon_theme.hpp"
#include "support/case_name.hpp"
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

  // One picture at the top, for hosts that search the folder alone: the scalable one.
  EXPECT_TRUE(decoded_size(root / "dev.korvane.korvane.svg"));
  EXPECT_FALSE(fs::exists(root / "dev.korvane.korvane.png"));
  EXPECT_FALSE(fs::exists(root / "hicolor/index.theme"));
}

// Another application's icons in a system hicolor theme with the usual index: sizes Korvane's
// folder has and sizes it has not.
class SystemTheme {
 public:
  SystemTheme() {
    const fs::path hicolor = dir_.path() / "hicolor";
    fs::create_directories(hicolor);
    std::string index =
        "[Icon Theme]\nName=Hicolor\nComment=Fallback icon theme\nHidden=true\nDirectories=";
    std::string sections;
    for (int size : kSizes) {
      const std::string folder = std::to_string(size) + "x" + std::to_string(size) + "/apps";
      index += folder + ",";
      sections += "\n[" + folder + "]\nSize=" + std::to_string(size) +
                  "\nContext=Applications\nType=Threshold\n";
      fs::create_directories(hicolor / folder);
      GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
      gdk_pixbuf_fill(pixbuf, 0x336699ff);
      gdk_pixbuf_save(pixbuf, (hicolor / folder / "org.example.Other.png").c_str(), "png", nullptr,
                      nullptr);
      g_object_unref(pixbuf);
    }
    index += "scalable/apps\n" + sections +
             "\n[scalable/apps]\nSize=16\nMinSize=8\nMaxSize=512\nContext=Applications\n"
             "Type=Scalable\n";
    g_file_set_contents((hicolor / "index.theme").c_str(), index.c_str(), -1, nullptr);
  }
  const fs::path& path() const { return dir_.path(); }

  // The other application has no 24, 64 or 128 pixel pictures; Korvane's folder has no 256.
  static constexpr int kSizes[] = {16, 22, 32, 48, 256};

 private:
  test::TempDir dir_;
};

struct HostCase {
  const char* name;
  // The theme's search path: "korvane" for the icon folder, "system" for a system theme.
  std::vector<std::string> search_path;
  bool themed;  // the pictures of the size folders are found, not the one at the top

  friend void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }
};

class IconFolderHostTest : public IconFolderTest, public ::testing::WithParamInterface<HostCase> {};

// Whatever a host does with the item's IconThemePath, it finds the icon at the size it draws
// and at twice that on a scaled display, drawn from a picture made for that size or from the
// scalable one, never a bitmap stretched; and every other application's icon is found as
// before, at every size.
TEST_P(IconFolderHostTest, FindsTheIconSharpAndLosesNoOtherIcon) {
  const auto& param = GetParam();
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_.path().string()};
  auto folder = IconFolder::write(kAppId, korvane::icon_theme(), default_icon());
  ASSERT_TRUE(folder) << folder.error();
  const fs::path root = folder.value()->theme_path();
  SystemTheme system;
  std::vector<std::string> paths;
  for (const auto& which : param.search_path) {
    paths.push_back(which == "korvane" ? root.string() : system.path().string());
  }
  std::vector<const char*> c_paths;
  for (const auto& p : paths) c_paths.push_back(p.c_str());

  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_set_search_path(theme, c_paths.data(), static_cast<gint>(c_paths.size()));
  for (int size : {16, 22, 24, 32, 48}) {
    for (int scale : {1, 2}) {
      const std::string what = std::to_string(size) + "@" + std::to_string(scale);
      GtkIconInfo* info = gtk_icon_theme_lookup_icon_for_scale(theme, kAppId, size, scale,
                                                               GTK_ICON_LOOKUP_FORCE_SIZE);
      ASSERT_NE(info, nullptr) << what;
      const fs::path file = gtk_icon_info_get_filename(info);
      EXPECT_THAT(file.string(), StartsWith(root.string())) << what;
      EXPECT_EQ(file.parent_path().parent_path().parent_path() == root / "hicolor", param.themed)
          << what << ": " << file;
      if (file.extension() == ".png") {
        EXPECT_EQ(decoded_size(file), (Size{size * scale, size * scale}))
            << what << " is stretched from " << file;
      } else {
        EXPECT_EQ(file.extension(), ".svg") << what;
      }
      GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
      ASSERT_NE(pixbuf, nullptr) << what;
      EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), size * scale) << what;
      g_object_unref(pixbuf);
      g_object_unref(info);
    }
  }
  if (std::find(param.search_path.begin(), param.search_path.end(), "system") !=
      param.search_path.end()) {
    for (int size : SystemTheme::kSizes) {
      GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "org.example.Other", size,
                                                     static_cast<GtkIconLookupFlags>(0));
      ASSERT_NE(info, nullptr) << size;
      const fs::path file = gtk_icon_info_get_filename(info);
      EXPECT_THAT(file.string(), StartsWith(system.path().string())) << size;
      EXPECT_EQ(decoded_size(file), (Size{size, size}))
          << "another application's icon at " << size << " came from " << file;
      g_object_unref(info);
    }
  }
  g_object_unref(theme);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, IconFolderHostTest,
    ::testing::Values(HostCase{"FolderAlone", {"korvane"}, false},
                      HostCase{"MergedAfterTheSystemTheme", {"system", "korvane"}, true},
                      HostCase{"MergedAheadOfTheSystemTheme", {"korvane", "system"}, true}),
    test::kCaseName);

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
  EXPECT_EQ(decoded_size(root / "dev.korvane.korvane.png"), (Size{32, 32}));

  Icon broken = default_icon();
  broken.rgba.pop_back();
  auto refused = IconFolder::write(kAppId, {}, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The tray icon image is malformed");
}

}  // namespace
}  // namespace korvane::shell
