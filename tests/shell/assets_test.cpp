/*
 * Checks that embedded page files are served unchanged from their compressed form, by comparing
 * them with the files in the source tree.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "assets/page_assets.hpp"
#include "support/fixtures.hpp"

namespace korvane::shell {
namespace {

std::string source_file(const std::string& relative) {
  return test::read_file(test::source_dir() / relative);
}

// A path without an asset of its own gets the document rather than an error, so "/settings" and
// even "/main.js.map" come back as HTML.
TEST(PageAssets, EachPathIsAnsweredWithItsFileOrTheDocument) {
  const struct {
    const char* path;
    const char* file;
    const char* mime;
  } cases[] = {
      {"/", "page/index.html", "text/html"},
      {"/index.html", "page/index.html", "text/html"},
      {"/main.js", "page/main.js", "text/javascript"},
      {"/styles.css", "page/styles.css", "text/css"},
      {"/settings", "page/index.html", "text/html"},
      {"/main.js.map", "page/index.html", "text/html"},
      {"", "page/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(page_assets(), c.path);
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served.value().mime, c.mime);
    EXPECT_EQ(served.value().body, source_file(c.file));
  }
}

TEST(PageAssets, StoredCompressed) {
  for (const auto& asset : page_assets()) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_LT(asset.compressed.size(), asset.original_size);
  }
}

TEST(PageAssets, CorruptDataIsAnErrorNotGarbage) {
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  // Five bytes that are not valid compressed data claim to unpack to 100. Asking for "/" selects
  // the /index.html entry, and the error must name that path.
  const EmbeddedAsset broken[] = {{"/index.html", "text/html", junk, 100}};
  auto served = serve_asset(broken, "/");
  ASSERT_FALSE(served.ok());
  EXPECT_NE(served.error().find("/index.html"), std::string::npos);
}

}  // namespace
}  // namespace korvane::shell
