#pragma once
// Plugin packages on libzip: reading a package's entries (the stored name, the size the archive declares,
// the data streamed under a cap, so a member that decompresses to more than it declares is stopped at the
// cap), and writing a package whose bytes depend only on the files (fixed times and modes, given order).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugins {

struct PackageEntry {
  std::string name;        // as stored; may hold a NUL
  std::uint64_t size = 0;  // the uncompressed size the archive declares
};

class PackageReader {
 public:
  // "打开插件包失败: {os}" / "插件包不是合法 ZIP: {zip}".
  static std::expected<PackageReader, std::string> open(const std::filesystem::path& path);
  PackageReader(PackageReader&&) noexcept;
  PackageReader& operator=(PackageReader&&) noexcept;
  ~PackageReader();

  std::uint64_t entry_count() const;
  // The zip reader's text when the entry cannot be looked at.
  std::expected<PackageEntry, std::string> entry(std::uint64_t index) const;
  // Streams the entry's data to `sink` in pieces, at most `cap` + 1 bytes in all: a caller seeing more
  // than `cap` knows the member is larger than it may be. The sink's own failure stops the read and is
  // answered as it is; a read failure answers the zip reader's text. The count of bytes handed over.
  std::expected<std::uint64_t, std::string> stream(std::uint64_t index, std::uint64_t cap,
                                                   const std::function<std::expected<void, std::string>(std::string_view)>& sink);

 private:
  PackageReader() = default;
  void* handle_ = nullptr;
};

// Stored names of the central directory that hold a NUL byte, by entry index, read from the archive's
// bytes (libzip hands names out as C strings, cut at the first NUL). Nothing when the directory cannot be
// walked (libzip then judges the archive alone). Zip64 directories are followed through their locator.
std::optional<std::vector<std::uint64_t>> central_names_with_nul(std::string_view archive);

// An entry name and the file on disk it is read from.
struct PackFile {
  std::string name;
  std::filesystem::path path;
};

// Writes `files` in the given order as deflated entries dated 1980-01-01 00:00:00 with mode 0644.
// Messages: "创建插件包失败: ", "读取插件文件失败 {path}: ", "写入 ZIP 条目失败 {name}: ",
// "写入 ZIP 数据失败 {name}: ", "写入插件包失败: ".
std::expected<void, std::string> write_package(const std::filesystem::path& dest, const std::vector<PackFile>& files);

}  // namespace velkor::plugins
