/*
 * Opens a zip through libzip and reads its members under size and ratio caps. The public read
 * functions all go through read_pieces, which judges the declared sizes before decompressing and
 * then checks that the data matches them. The running totals grow with each read, so whether a
 * member is accepted can depend on what was read earlier. The archive object owns the libzip
 * handle and discards it when destroyed.
 */
#include "office/zip_archive.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/texts.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

zip_t* as_zip(void* handle) { return static_cast<zip_t*>(handle); }

// The message belongs to the error object, so it is copied before zip_error_fini releases it.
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
  if (fd < 0) return std::unexpected(render(TextCode::OfficeFileNotOpened, {std::strerror(errno)}));
  int code = 0;
  // libzip takes over the descriptor only on success; on failure it is still ours to close.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (za == nullptr) {
    ::close(fd);
    return std::unexpected(render(TextCode::OfficeZipUnread, {zip_error_text(code)}));
  }
  ZipArchive archive;
  archive.handle_ = za;
  archive.limits_ = limits;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // An unreadable name is kept as an empty string, so positions in names_ stay equal to libzip's
    // entry indexes.
    archive.names_.emplace_back(name != nullptr ? name : "");
  }
  return archive;
}

// The source's handle becomes null, so just one object discards it. A moved-from archive may only
// be destroyed or assigned to.
ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      limits_(other.limits_),
      read_total_(other.read_total_),
      names_(std::move(other.names_)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    // The handle already held is released first, or it would leak when overwritten.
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
  // By libzip's own index of names: a slide naming thousands of pictures in a package of a hundred thousand
  // members is not a search of the whole list per picture.
  const std::string key(name);
  // c_str() would end at an embedded NUL, and a name such as "a.xml\0b" would then match "a.xml".
  if (key.find('\0') != std::string::npos) return false;
  return zip_name_locate(as_zip(handle_), key.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

// With `whole` set the bytes go there and `piece` is not called, so it may be empty; with `whole`
// null, `piece` must be callable. Pieces are handed over before the final length check, so a
// caller has to drop what it built from them if this returns an error.
std::expected<void, std::string> ZipArchive::read_pieces(std::string_view name,
                                                         const std::function<bool(std::string_view)>& piece,
                                                         std::string* whole) {
  zip_t* za = as_zip(handle_);
  const std::string key(name);
  const zip_int64_t index = key.find('\0') == std::string::npos ? zip_name_locate(za, key.c_str(), ZIP_FL_ENC_RAW) : -1;
  if (index < 0) return std::unexpected(render(TextCode::OfficeZipNoEntry, {name}));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    return std::unexpected(render(TextCode::OfficeZipEntryMissing, {name, zip_strerror(za)}));
  }
  // An unknown size counts as 0, so such a member passes only if it turns out to be empty: the
  // extra read at the end refuses any content.
  const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  const std::uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
  if (size > limits_.member_bytes) {
    return std::unexpected(render(TextCode::OfficeZipEntryTooLarge,
                                  {name, fmt::format("{}", size), fmt::format("{}", limits_.member_bytes)}));
  }
  // Small members are exempt by the floor, since short repetitive XML packs very tightly. The
  // division drops the remainder: above the floor, with a max_ratio of 100, 10,099 bytes packed
  // into 100 pass and 10,100 are refused.
  if (size > limits_.ratio_floor_bytes && (packed == 0 || size / packed > limits_.max_ratio)) {
    return std::unexpected(
        render(TextCode::OfficeZipBomb, {name, fmt::format("{}", size), fmt::format("{}", packed)}));
  }
  if (read_total_ + size > limits_.archive_bytes) {
    return std::unexpected(render(TextCode::OfficeZipTotalTooLarge, {name, fmt::format("{}", limits_.archive_bytes)}));
  }
  // The ratio of the members read so far together: two thousand members each under the floor are a bomb
  // all the same.
  const std::uint64_t total = read_total_ + size, total_packed = read_packed_ + packed;
  if (total > limits_.ratio_floor_bytes && (total_packed == 0 || total / total_packed > limits_.max_ratio)) {
    return std::unexpected(render(TextCode::OfficeZipArchiveBomb,
                                  {name, fmt::format("{}", total), fmt::format("{}", total_packed)}));
  }
  zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) return std::unexpected(render(TextCode::OfficeZipEntryUnread, {name, zip_strerror(za)}));
  // Read whole into `whole`, or a piece at a time into a buffer of its own.
  constexpr std::uint64_t kPiece = 1 << 20;
  std::string buffer;
  if (whole != nullptr) {
    // Allocated only after the caps, so a declared size cannot ask for more than member_bytes.
    whole->resize(static_cast<std::size_t>(size));
  } else {
    buffer.resize(static_cast<std::size_t>(std::min(size, kPiece)));
  }
  std::uint64_t done = 0;
  // One byte past the declared size is asked for, so a member that decompresses to more than it claims is
  // caught instead of trusted.
  char probe = 0;
  bool stopped = false;
  while (done < size) {
    char* into = whole != nullptr ? whole->data() + done : buffer.data();
    const std::uint64_t want = whole != nullptr ? size - done : std::min(size - done, kPiece);
    const zip_int64_t n = zip_fread(file, into, want);
    if (n < 0) {
      // Copied before zip_fclose, which frees the file the message belongs to.
      std::string err = zip_file_strerror(file);
      zip_fclose(file);
      return std::unexpected(render(TextCode::OfficeZipEntryUnread, {name, err}));
    }
    // The data ended before the declared size; `done` stays short and the length check below
    // refuses the member.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
    if (whole == nullptr && !piece(std::string_view(into, static_cast<std::size_t>(n)))) {
      stopped = true;
      break;
    }
  }
  // Skipped after an early stop, when the rest is deliberately unread. A negative result, meaning
  // a read error, also counts as a mismatch.
  const zip_int64_t extra = done == size && !stopped ? zip_fread(file, &probe, 1) : 0;
  zip_fclose(file);
  if (!stopped && (done != size || extra != 0)) {
    return std::unexpected(render(TextCode::OfficeZipEntryLength, {name}));
  }
  // Counted only when the read succeeds or is stopped by `piece`, and then at full declared size.
  // Reading the same member twice counts it twice.
  read_total_ += size;
  read_packed_ += packed;
  return {};
}

// On failure the partly filled string is dropped and just the error is returned.
std::expected<std::string, std::string> ZipArchive::read_bytes(std::string_view name) {
  std::string out;
  if (auto read = read_pieces(name, {}, &out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<void, std::string> ZipArchive::read_in_pieces(std::string_view name,
                                                            const std::function<bool(std::string_view)>& piece) {
  return read_pieces(name, piece, nullptr);
}

std::expected<std::string, std::string> ZipArchive::read_text(std::string_view name) {
  auto bytes = read_bytes(name);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return std::unexpected(render(TextCode::OfficeZipEntryNotUtf8, {name}));
  return bytes;
}

}  // namespace velkor::office
