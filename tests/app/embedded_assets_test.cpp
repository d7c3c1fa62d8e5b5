// The page as the program carries it: every file decodes, and the page, its
// stylesheet and the fonts name each other by paths the table holds.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/embedded_assets.h"

namespace vx::app {
namespace {

// Collects capture group 1 of every match into a set, so a path named twice counts once.
std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// Empty both when the table lacks the path and when it fails to decode, so a caller's single empty
// check covers both cases.
std::string decoded(std::string_view path) {
  const auto* asset = embedded_assets().find(path);
  if (!asset) return {};
  auto text = shell::decode(*asset);
  return text ? *text : std::string{};
}

TEST(EmbeddedAssets, EveryFileDecodesToItsSize) {
  auto table = embedded_assets();
  ASSERT_FALSE(table.all().empty());
  std::size_t fonts = 0;
  for (const auto& asset : table.all()) {
    auto text = shell::decode(asset);
    ASSERT_TRUE(text) << asset.path;
    EXPECT_EQ(text->size(), asset.decoded_size) << asset.path;
    // Each font must also begin with the WOFF2 signature, and there must be exactly four of them.
    if (asset.path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_TRUE(text->starts_with("wOF2")) << asset.path;
    }
  }
  EXPECT_EQ(fonts, 4u);
  EXPECT_NE(table.find("index.html"), nullptr);
}

TEST(EmbeddedAssets, ThePageNamesOneScriptOneStylesheetAndTheFourFonts) {
  const std::string page = decoded("/index.html");
  ASSERT_FALSE(page.empty());
  auto scripts = matches(page, std::regex(R"re(<script[^>]*\ssrc="([^"]+)")re"));
  auto sheets = matches(page, std::regex(R"re(<link[^>]*rel="stylesheet"[^>]*href="([^"]+)")re"));
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_NE(page.find("type=\"module\""), std::string::npos);
  EXPECT_NE(embedded_assets().find(*scripts.begin()), nullptr) << *scripts.begin();
  ASSERT_NE(embedded_assets().find(*sheets.begin()), nullptr) << *sheets.begin();

  const std::string css = decoded(*sheets.begin());
  // Catches url(...) with double, single or no quotes; comparing sets requires the stylesheet to
  // name every font in the table and nothing outside it.
  auto fonts = matches(css, std::regex(R"re(url\(["']?([^)"']+)["']?\))re"));
  std::set<std::string> table_fonts;
  for (const auto& asset : embedded_assets().all()) {
    if (asset.path.ends_with(".woff2")) table_fonts.insert(std::string(asset.path));
  }
  EXPECT_EQ(fonts, table_fonts);
}

TEST(EmbeddedAssets, TheWindowIconIsA32PixelPng) {
  auto icon = embedded_assets_icon();
  // A PNG keeps its width and height as big-endian 32-bit values at bytes 16 and 20, so 24 bytes
  // is the least needed; bytes 1 to 3 of the signature read "PNG".
  ASSERT_GE(icon.size(), 24u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.data()) + 1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{icon[at]} << 24) | (std::uint32_t{icon[at + 1]} << 16) |
           (std::uint32_t{icon[at + 2]} << 8) | std::uint32_t{icon[at + 3]};
  };
  EXPECT_EQ(be32(16), 32u);
  EXPECT_EQ(be32(20), 32u);
}

}  // namespace
}  // namespace vx::app
