/*
 * Tests for the shell's embedded asset table: lookup by path, Brotli decoding against a recorded
 * size, content types by extension, and mapping a request address on the app origin to an asset
 * path. Each asset is built by compressing text with the Brotli encoder. The Asset then points
 * into the test's string, so that string must outlive it.
 */
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::shell {
namespace {

std::string compress(const std::string& data) {
  // The buffer starts at the encoder's worst-case size plus slack. size goes in as the capacity
  // and comes back as the bytes written, and the string is trimmed to that.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

Asset asset_of(std::string_view path, const std::string& packed, std::size_t decoded) {
  // Only a pointer into packed is stored. decoded is the number of bytes the stream should expand
  // to.
  return Asset{path, reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), decoded};
}

TEST(AssetTable, FindsByExactPathAndNamesThePageWithoutItsSlash) {
  const std::string page = compress("<html></html>");
  const std::string script = compress("export {};");
  const std::vector<Asset> assets{asset_of("/assets/a.js", script, 10),
                                  asset_of("/index.html", page, 13)};
  AssetTable table(assets);
  ASSERT_NE(table.find("/index.html"), nullptr);
  // Only index.html is also found without its slash. Other near misses (case, a trailing slash, a
  // bare folder, an extra suffix) return nullptr.
  EXPECT_EQ(table.find("index.html"), table.find("/index.html"));
  EXPECT_EQ(table.find("/assets/a.js")->path, "/assets/a.js");
  for (std::string_view miss : {"/index.htm", "/index.html/", "/INDEX.HTML", "/assets/", "/", "",
                                "/assets/a.js.map", "/zzz"}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
}

TEST(AssetTable, DecodesExactlyTheRecordedSizeAndRefusesAnythingElse) {
  std::string text(5000, 'x');
  // Every seventh character varies so the text is not a single repeated byte.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  const std::string packed = compress(text);
  auto decoded = decode(asset_of("/f", packed, text.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, text);

  // A recorded size that is too small or too large, and a cut stream.
  EXPECT_FALSE(decode(asset_of("/f", packed, text.size() - 1)));
  EXPECT_FALSE(decode(asset_of("/f", packed, text.size() + 1)));
  EXPECT_FALSE(decode(asset_of("/f", packed.substr(0, packed.size() / 2), text.size())));
  const std::string garbage = "not a brotli stream at all";
  EXPECT_FALSE(decode(asset_of("/f", garbage, 10)));

  // Even empty input compresses to a valid stream, which decodes to an empty string when the
  // recorded size is 0.
  const std::string empty = compress("");
  auto none = decode(asset_of("/e", empty, 0));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(ContentType, FollowsTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  // The extension match ignores case. Only the last extension counts, so ".tar.gz" falls to the
  // default, and a dot in a folder name is not an extension.
  for (const auto& c : std::vector<Case>{
           {"/index.html", "text/html"},
           {"/assets/index-D_qjnFay.js", "text/javascript"},
           {"/assets/index-Dfap5PMC.css", "text/css"},
           {"/assets/anton-latin-Byf51wtH.woff2", "font/woff2"},
           {"/logo.SVG", "image/svg+xml"},
           {"/icon.png", "image/png"},
           {"/data.json", "application/json"},
           {"/README", "application/octet-stream"},
           {"/archive.tar.gz", "application/octet-stream"},
           {"/dir.js/file", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

TEST(AssetPath, TakesThePathOfAnAddressOnTheOrigin) {
  struct Case {
    std::string_view uri;
    std::optional<std::string> path;
  };
  const std::string_view origin = "vexmoor://app";
  // The host compares without case, query and fragment are dropped, and an empty path means
  // /index.html. Percent escapes are decoded, and a short or non-hex escape refuses the address.
  // So does another host, a host that merely begins with the origin's host, or another scheme.
  for (const auto& c : std::vector<Case>{
           {"vexmoor://app/index.html", "/index.html"},
           {"vexmoor://app/", "/index.html"},
           {"vexmoor://app", "/index.html"},
           {"vexmoor://APP/index.html", "/index.html"},
           {"vexmoor://app/assets/a.js?v=2#top", "/assets/a.js"},
           {"vexmoor://app/assets/a%20b.css", "/assets/a b.css"},
           {"vexmoor://app/%2", std::nullopt},
           {"vexmoor://app/%zz", std::nullopt},
           {"vexmoor://other/index.html", std::nullopt},
           {"vexmoor://app.evil/index.html", std::nullopt},
           {"https://app/index.html", std::nullopt},
           {"asset://localhost/index.html", std::nullopt},
           {"index.html", std::nullopt},
       }) {
    EXPECT_EQ(asset_path_for(c.uri, origin), c.path) << c.uri;
  }
}

TEST(Origin, IsSchemeAndAuthority) {
  // The port is kept with the host. No authority, an empty host, or user info gives nullopt.
  EXPECT_EQ(origin_of("vexmoor://app/index.html"), "vexmoor://app");
  EXPECT_EQ(origin_of("http://localhost:5183/x?y"), "http://localhost:5183");
  EXPECT_EQ(origin_of("about:blank"), std::nullopt);
  EXPECT_EQ(origin_of("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(origin_of("http://user@host/"), std::nullopt);
}

}  // namespace
}  // namespace vx::shell
