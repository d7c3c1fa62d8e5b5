/*
 * Serves the front end's compiled-in files: turns a page address into an asset path, finds that
 * path in the table, decodes the file and picks its content type. asset_path_for checks the
 * address against the origin through origin_of and then decodes percent-escapes. AssetTable::find
 * looks the result up by binary search, so it depends on the table being sorted by path. decode
 * then restores the bytes, and content_type_for chooses the header from the extension.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vx::shell {

const Asset* AssetTable::find(std::string_view path) const {
  std::string key;
  // A path without a leading slash gets one, so "index.html" and "/index.html" find the same
  // entry; key owns the new text while path views it.
  if (!path.starts_with('/')) {
    key = "/";
    key += path;
    path = key;
  }
  // Finds the first entry whose path is not less than the key; the next line still has to check
  // for an exact match.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decode(const Asset& asset) {
  std::string out(asset.decoded_size, '\0');
  std::size_t size = out.size();
  // One spare byte shows a stream that is longer than recorded.
  out.push_back('\0');
  std::size_t capacity = out.size();
  // The buffer holds decoded_size plus one byte. Any result other than exactly decoded_size bytes
  // is refused, so a stream that is longer or shorter than recorded gives nothing.
  auto result = BrotliDecoderDecompress(asset.stored_size, asset.data, &capacity,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || capacity != size) return std::nullopt;
  out.resize(size);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  // Only the last segment counts, so a dot in a folder name is not taken for an extension:
  // "/a.b/readme" gives application/octet-stream.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    // The extension is lowercased as ASCII, so "/Logo.PNG" looks up ".png" and gets image/png.
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> origin_of(std::string_view uri) {
  auto sep = uri.find("://");
  // sep == 0 means there is no scheme before "://".
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto rest = uri.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // An empty host, or one with user information before '@', gives nothing.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string origin(uri.substr(0, sep + 3));
  origin += authority;
  std::transform(origin.begin(), origin.end(), origin.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return origin;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> asset_path_for(std::string_view uri, std::string_view origin) {
  auto uri_origin = origin_of(uri);
  if (!uri_origin || *uri_origin != origin) return std::nullopt;
  // origin_of has already found "://", so this find cannot fail.
  auto rest = uri.substr(uri.find("://") + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view raw = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // An escape needs two more characters, so "%4" at the end gives nothing.
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%20", hi is 2 and lo is 0, which gives 32, a space.
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(raw[i]);
    }
  }
  // An address with no path, or with only "/", names the page.
  if (path.empty() || path == "/") return std::string("/index.html");
  return path;
}

}  // namespace vx::shell
