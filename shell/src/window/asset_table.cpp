/*
 * Looks up files of the embedded frontend by path and unpacks them. The rows hold offsets into one
 * blob, and the assets handed out are views into it, so nothing is copied until decompress builds
 * the plain text.
 */
#include "src/window/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace velkor::shell::window {

Asset AssetTable::at(std::size_t i) const {
  const auto& row = rows_[i];
  return {row.path, std::string_view(blob_ + row.offset, row.size), row.plain_size, row.mime};
}

std::optional<Asset> AssetTable::find(std::string_view path) const {
  // The binary search needs the rows in byte order of their paths; an unsorted table would miss
  // files it holds.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), path,
                             [](const GeneratedAsset& row, std::string_view p) { return row.path < p; });
  if (it == rows_.end() || it->path != path) return std::nullopt;
  return at(static_cast<std::size_t>(it - rows_.begin()));
}

std::span<const std::string_view> AssetTable::page_hashes(std::string_view page) const {
  for (const auto& p : pages_) {
    if (p.path == page) return p.hashes;
  }
  return {};
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.plain_size, '\0');
  std::size_t decoded = out.size();
  // One extra byte of room shows a stream that is longer than recorded.
  out.push_back('\0');
  // In: the buffer's size; out: the bytes written. For a recorded size of 10 the buffer has 11, so
  // a stream of 11 bytes decodes but leaves 11 here and is refused, and a longer one fails for
  // want of room.
  std::size_t room = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                              &room, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || room != decoded) {
    return std::unexpected(VelkorError::io("frontend asset '" + std::string(asset.path) +
                                           "' is damaged: its Brotli stream does not decode to " +
                                           std::to_string(decoded) + " bytes"));
  }
  out.resize(decoded);
  return out;
}

}  // namespace velkor::shell::window
