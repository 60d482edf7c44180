#include "office/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

zip_t* as_zip(void* handle) { return static_cast<zip_t*>(handle); }

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::expected<ZipArchive, std::string> ZipArchive::open(const std::filesystem::path& path, const ReadLimits& limits) {
  // Opened by descriptor first, so "cannot open the file" and "not a zip" stay apart.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("打开文件失败: {}", std::strerror(errno)));
  int code = 0;
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (za == nullptr) {
    ::close(fd);
    return std::unexpected(fmt::format("ZIP 解压失败（可能不是有效的 Office 文档）: {}", zip_error_text(code)));
  }
  ZipArchive archive;
  archive.handle_ = za;
  archive.limits_ = limits;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    archive.names_.emplace_back(name != nullptr ? name : "");
  }
  return archive;
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      limits_(other.limits_),
      read_total_(other.read_total_),
      names_(std::move(other.names_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) zip_discard(as_zip(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    limits_ = other.limits_;
    read_total_ = other.read_total_;
    names_ = std::move(other.names_);
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (handle_ != nullptr) zip_discard(as_zip(handle_));
}

bool ZipArchive::contains(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::expected<std::string, std::string> ZipArchive::read_bytes(std::string_view name) {
  zip_t* za = as_zip(handle_);
  const std::string key(name);
  const zip_int64_t index = key.find('\0') == std::string::npos ? zip_name_locate(za, key.c_str(), ZIP_FL_ENC_RAW) : -1;
  if (index < 0) return std::unexpected(fmt::format("ZIP 中找不到 '{}': 没有这个条目", name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return std::unexpected(fmt::format("ZIP 中找不到 '{}': {}", name, zip_strerror(za)));
  }
  const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  if (size > limits_.member_bytes) {
    return std::unexpected(fmt::format("读取 '{}' 失败: 解压后 {} 字节，超过单个条目上限 {} 字节", name, size, limits_.member_bytes));
  }
  if (size > limits_.ratio_floor_bytes && (packed == 0 || size / packed > limits_.max_ratio)) {
    return std::unexpected(fmt::format("读取 '{}' 失败: 压缩比异常（{} 字节压缩为 {} 字节，疑似 ZIP 炸弹），已拒绝解压", name,
                                       size, packed));
  }
  if (read_total_ + size > limits_.archive_bytes) {
    return std::unexpected(fmt::format("读取 '{}' 失败: 本文档解压总量超过上限 {} 字节", name, limits_.archive_bytes));
  }
  zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected(fmt::format("读取 '{}' 失败: {}", name, zip_strerror(za)));
  std::string out;
  out.resize(static_cast<std::size_t>(size));
  std::uint64_t done = 0;
  // One byte past the declared size is asked for, so a member that decompresses to more than it claims is
  // caught instead of trusted.
  char probe = 0;
  while (done < size) {
    const zip_int64_t n = zip_fread(file, out.data() + done, size - done);
    if (n < 0) {
      std::string err = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(fmt::format("读取 '{}' 失败: {}", name, err));
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  const zip_int64_t extra = done == size ? zip_fread(file, &probe, 1) : 0;
  zip_fclose(file);
  if (done != size || extra != 0) {
    return std::unexpected(fmt::format("读取 '{}' 失败: 条目长度与目录记录不符", name));
  }
  read_total_ += size;
  return out;
}

std::expected<std::string, std::string> ZipArchive::read_text(std::string_view name) {
  auto bytes = read_bytes(name);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(fmt::format("读取 '{}' 失败: 内容不是有效的 UTF-8", name));
  return bytes;
}

}  // namespace velkor::office
