#pragma once
// Read access to a zip package (office documents are zip files of XML parts), with every member read under
// the size and compression-ratio caps of ReadLimits, the ratio judged for each member and for all read so
// far together. Failures are the one-line message texts the readers
// show the model.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "office/limits.hpp"

namespace velkor::office {

class ZipArchive {
 public:
  // "打开文件失败: {error}" when the file cannot be opened, "ZIP 解压失败（可能不是有效的 Office 文档）: {error}"
  // when it is no readable zip.
  static std::expected<ZipArchive, std::string> open(const std::filesystem::path& path, const ReadLimits& limits = {});

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // Member names as stored, in directory order.
  const std::vector<std::string>& names() const { return names_; }
  bool contains(std::string_view name) const;

  // The member's bytes. "ZIP 中找不到 '{name}': {error}" when missing; "读取 '{name}' 失败: {error}" when it
  // cannot be read or breaks a cap.
  std::expected<std::string, std::string> read_bytes(std::string_view name);
  // The same, and the bytes must be UTF-8.
  std::expected<std::string, std::string> read_text(std::string_view name);
  // The member's bytes handed to `piece` a megabyte at a time as they are decompressed, under the same caps,
  // never held whole; `piece` returns false to stop early (the rest is not read).
  std::expected<void, std::string> read_in_pieces(std::string_view name, const std::function<bool(std::string_view)>& piece);

  // The underlying libzip handle, for code of this library that copies members raw (zip_t*).
  void* handle() const { return handle_; }

 private:
  ZipArchive() = default;
  std::expected<void, std::string> read_pieces(std::string_view name, const std::function<bool(std::string_view)>& piece,
                                               std::string* whole);
  void* handle_ = nullptr;
  ReadLimits limits_;
  std::uint64_t read_total_ = 0;
  std::uint64_t read_packed_ = 0;  // what the members read took in the archive
  std::vector<std::string> names_;
};

}  // namespace velkor::office
