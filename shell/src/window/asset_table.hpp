#pragma once
// The embedded frontend: every file of the frontend build stored as one Brotli stream, keyed by its request
// path ("/index.html", "/assets/bridge-XXXXXXXX.js"), with the content-security hash lists of its scripts.
// The table is generated at build time (asset_gen/) and read-only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace velkor::shell::window {

// One row as the generator writes it: the stream lies at [offset, offset + size) of the blob.
struct GeneratedAsset {
  std::string_view path;
  std::size_t offset;
  std::size_t size;
  std::size_t plain_size;
  std::string_view mime;
};

// The source expressions ("'sha256-...'") of one page's inline scripts.
struct PageHashes {
  std::string_view path;
  std::vector<std::string_view> hashes;
};

struct Asset {
  std::string_view path;
  std::string_view brotli;
  std::size_t plain_size;
  std::string_view mime;
};

class AssetTable {
 public:
  // `rows` sorted by path (the generator's order).
  AssetTable(const char* blob, std::span<const GeneratedAsset> rows, std::span<const std::string_view> script_hashes,
             std::span<const PageHashes> pages)
      : blob_(blob), rows_(rows), script_hashes_(script_hashes), pages_(pages) {}

  std::size_t size() const { return rows_.size(); }
  Asset at(std::size_t i) const;
  // By exact, case-sensitive path.
  std::optional<Asset> find(std::string_view path) const;
  // The digest of every script file of the table.
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }
  // The digests of the page's inline scripts; empty for a page without any or for no page.
  std::span<const std::string_view> page_hashes(std::string_view page) const;

 private:
  const char* blob_;
  std::span<const GeneratedAsset> rows_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageHashes> pages_;
};

// The frontend built into this program.
const AssetTable& frontend_assets();

// The file's bytes; an error when the stream is damaged or decodes to another length than recorded.
[[nodiscard]] Result<std::string> decompress(const Asset& asset);

// The placeholder every <style> element of a stored page carries in its nonce attribute.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELKOR_STYLE_NONCE__";

}  // namespace velkor::shell::window
