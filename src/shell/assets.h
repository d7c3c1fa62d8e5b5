// The front end's files, compressed with brotli when the program is built and
// served to the page from a table compiled into the program.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx::shell {

struct Asset {
  std::string_view path;  // absolute, e.g. "/index.html"
  const unsigned char* data;
  std::size_t stored_size;   // bytes of the brotli stream
  std::size_t decoded_size;  // bytes of the file
};

// A read-only table sorted by path (the generator writes it sorted).
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const Asset> assets) : assets_(assets) {}

  // Exact lookup; "index.html" is looked up as "/index.html".
  const Asset* find(std::string_view path) const;
  std::span<const Asset> all() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

// The whole file, or nothing when the stream is damaged or does not decode to
// exactly the recorded size.
std::optional<std::string> decode(const Asset& asset);

// The content type the page gets for a file, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// The asset path a request of the page names: the path part of the address
// without query or fragment, percent-escapes decoded, "/" meaning the page.
// Nothing when the address is not on `origin` (e.g. "vexmoor://app").
std::optional<std::string> asset_path_for(std::string_view uri, std::string_view origin);

// "scheme://host[:port]" of an address, or nothing when it has no host.
std::optional<std::string> origin_of(std::string_view uri);

}  // namespace vx::shell
