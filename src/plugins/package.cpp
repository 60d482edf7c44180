/*
 * Reads plugin archives through libzip, writes new ones, and parses the raw central directory by
 * hand to find names holding a NUL. open() turns a path into a regular-file descriptor and then an
 * archive handle; entry() and stream() look entries up by index on that one handle, which the
 * reader owns and discards at its end. Writing queues each file as an entry, and the archive's
 * bytes reach the disk in zip_close. Failures come back as text.
 */
#include "plugins/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/texts.hpp"
#include "utils/fs.hpp"

namespace velkor::plugins {
namespace {

zip_t* as_zip(void* handle) { return static_cast<zip_t*>(handle); }

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// DOS date and time of 1980-01-01 00:00:00, the earliest a zip entry can carry.
constexpr zip_uint16_t kDosTime = 0;
// Years since 1980 sit from bit 9, the month from bit 5 and the day in the low bits, so 0, 1 and 1
// give 33. Month and day count from 1, so a plain 0 would be no valid date.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t kUnixFileMode = 0100644;

}  // namespace

std::expected<PackageReader, std::string> PackageReader::open(const std::filesystem::path& path) {
  // Not blocking: a pipe named as the package would wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(render(TextCode::PluginPackageNotOpened, {std::strerror(errno)}));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so it is kept for the message first.
    const int err = errno;
    ::close(fd);
    return std::unexpected(render(TextCode::PluginPackageNotOpened, {std::strerror(err)}));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(render(TextCode::PluginPackageNotAFile));
  }
  int code = 0;
  // On success libzip takes over the descriptor; only the failure branch closes it.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    ::close(fd);
    return std::unexpected(render(TextCode::PluginPackageNotZip, {zip_code_text(code)}));
  }
  PackageReader reader;
  reader.handle_ = za;
  return reader;
}

PackageReader::PackageReader(PackageReader&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

PackageReader& PackageReader::operator=(PackageReader&& other) noexcept {
  // Without this check a self-move would discard the handle and then keep the freed pointer.
  if (this != &other) {
    if (handle_ != nullptr) zip_discard(as_zip(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

PackageReader::~PackageReader() {
  if (handle_ != nullptr) zip_discard(as_zip(handle_));
}

std::uint64_t PackageReader::entry_count() const {
  // libzip answers -1 for a null archive, so a moved-from reader counts 0 entries.
  const zip_int64_t n = zip_get_num_entries(as_zip(handle_), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<PackageEntry, std::string> PackageReader::entry(std::uint64_t index) const {
  zip_t* za = as_zip(handle_);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(std::string(zip_strerror(za)));
  PackageEntry out;
  // st.name points into the archive's memory, hence the copy. A field not marked in st.valid was
  // not filled in, and becomes an empty name or size 0.
  out.name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? std::string(st.name) : std::string();
  out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return out;
}

std::expected<std::uint64_t, std::string> PackageReader::stream(
    std::uint64_t index, std::uint64_t cap,
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
  zip_t* za = as_zip(handle_);
  zip_file_t* file = zip_fopen_index(za, index, 0);
  if (file == nullptr) return std::unexpected(std::string(zip_strerror(za)));
  std::array<char, 64 * 1024> buffer{};
  std::uint64_t done = 0;
  // One byte past the cap is enough to show an entry is too large. With cap 100000, most is
  // 100001, and full reads ask for 65536 and then 34465 bytes. UINT64_MAX stays as it is, since
  // adding 1 would wrap to 0 and read nothing.
  const std::uint64_t most = cap == UINT64_MAX ? cap : cap + 1;
  while (done < most) {
    const std::uint64_t want = std::min<std::uint64_t>(buffer.size(), most - done);
    const zip_int64_t n = zip_fread(file, buffer.data(), want);
    if (n < 0) {
      std::string err = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(std::move(err));
    }
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    // The view points into the reused buffer, so a sink must copy what it wants to keep after the
    // call.
    if (auto taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      zip_fclose(file);
      return std::unexpected(std::move(taken.error()));
    }
  }
  zip_fclose(file);
  return done;
}

std::expected<void, std::string> write_package(const std::filesystem::path& dest, const std::vector<PackFile>& files) {
  // Created (or emptied) here, so a folder that cannot take the file is told before anything is read.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(render(TextCode::PluginPackageNotMade, {std::strerror(errno)}));
  ::close(fd);
  int code = 0;
  zip_t* za = zip_open(dest.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return std::unexpected(render(TextCode::PluginPackageNotMade, {zip_code_text(code)}));
  // The message is already built when this runs; it has to be, as zip_strerror(za) reads from the
  // archive that zip_discard frees.
  auto discard = [&](std::string message) {
    zip_discard(za);
    return std::unexpected(std::move(message));
  };
  for (const auto& f : files) {
    auto bytes = read_file_bytes(f.path);
    if (!bytes) return discard(render(TextCode::PluginPackFileUnread, {f.path.string(), bytes.error().detail()}));
    // libzip copies nothing: the buffer must live until zip_close, so it is handed over with free().
    void* copy = std::malloc(bytes->empty() ? 1 : bytes->size());
    if (copy == nullptr) return discard(render(TextCode::PluginPackDataNotAdded, {f.name, std::strerror(ENOMEM)}));
    std::memcpy(copy, bytes->data(), bytes->size());
    // The final 1 makes the source free the buffer. If no source comes back, the buffer still
    // belongs to this function.
    zip_source_t* source = zip_source_buffer(za, copy, bytes->size(), 1);
    if (source == nullptr) {
      std::free(copy);
      return discard(render(TextCode::PluginPackDataNotAdded, {f.name, zip_strerror(za)}));
    }
    const zip_int64_t index = zip_file_add(za, f.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // A name already added fails here. The archive owns the source only after a successful add, so
    // until then it is freed by hand, and the buffer goes with it.
    if (index < 0) {
      zip_source_free(source);
      return discard(render(TextCode::PluginPackEntryNotAdded, {f.name, zip_strerror(za)}));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixFileMode << 16) != 0) {
      return discard(render(TextCode::PluginPackEntryNotAdded, {f.name, zip_strerror(za)}));
    }
  }
  // A failed zip_close leaves the archive open, so it must still be discarded.
  if (zip_close(za) != 0) return discard(render(TextCode::PluginPackageNotWritten, {zip_strerror(za)}));
  return {};
}

}  // namespace velkor::plugins

namespace velkor::plugins {
namespace {

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // The cast stops bytes above 0x7F from sign-extending. Bytes 50 4b 05 06 give 0x06054b50. The
  // caller must have checked that at + width stays inside the view.
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> central_names_with_nul(std::string_view z) {
  constexpr std::size_t kEocd = 22;
  if (z.size() < kEocd) return std::nullopt;
  // The end record sits within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  const std::size_t lowest = z.size() > kEocd + 0xFFFF ? z.size() - kEocd - 0xFFFF : 0;
  std::size_t eocd = std::string_view::npos;
  // Walks back from size - 22 down to and including lowest, so the signature nearest the end wins.
  // For 100 bytes, i runs from 78 to 0.
  for (std::size_t i = z.size() - kEocd + 1; i-- > lowest;) {
    if (little_endian(z, i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  std::uint64_t count = little_endian(z, eocd + 10, 2);
  std::uint64_t offset = little_endian(z, eocd + 16, 4);
  // A full 16-bit count or 32-bit offset means the real value is in the Zip64 record, found
  // through the 20-byte locator just before the end record. With no locator there, the small
  // fields are taken at face value.
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && little_endian(z, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t z64 = little_endian(z, eocd - 20 + 8, 8);
    if (z64 > z.size() || z.size() - z64 < 56 || little_endian(z, z64, 4) != 0x06064b50) return std::nullopt;
    count = little_endian(z, z64 + 32, 8);
    offset = little_endian(z, z64 + 48, 8);
  }
  std::vector<std::uint64_t> out;
  std::uint64_t at = offset;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Comparing z.size() - at, not at + 46, keeps a huge offset from wrapping past the check. A
    // false count ends here too, once the headers run out.
    if (at > z.size() || z.size() - at < 46 || little_endian(z, at, 4) != 0x02014b50) return std::nullopt;
    const std::uint64_t name = little_endian(z, at + 28, 2);
    const std::uint64_t extra = little_endian(z, at + 30, 2);
    const std::uint64_t comment = little_endian(z, at + 32, 2);
    if (z.size() - at - 46 < name) return std::nullopt;
    if (z.substr(at + 46, name).find('\0') != std::string_view::npos) out.push_back(i);
    // A header is 46 fixed bytes plus three variable parts: a 5-byte name with no extra or comment
    // moves on by 51. A step past the end is caught by the next round's check.
    at += 46 + name + extra + comment;
  }
  return out;
}

}  // namespace velkor::plugins
