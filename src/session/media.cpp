#include "session/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imaging/stb_zeroed.hpp"
#include "text/image_limits.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/log.hpp"

namespace velkor::session {

namespace fs = std::filesystem;

// ---- Base64 ------------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kDecode = make_decode_table();

#if defined(__x86_64__) && defined(__GNUC__)
// With AVX2, 24 bytes become 32 symbols and back in a few instructions (the relay's tunnel carries every
// byte of a download and of a phone's live stream as base64). The 24 bytes of a step are spread over the
// two lanes twelve each, every three into a 32-bit word as b1 b0 b2 b1, whose four 6-bit values are moved
// into place by two multiplies; the symbol of a value is the value plus an offset that depends only on its
// range (A-Z, a-z, 0-9, '+', '/'), looked up by a shuffle.
bool base64_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// Encodes 24 bytes at each step while 32 can be read; the steps' count.
__attribute__((target("avx2"))) std::size_t encode_base64_avx2(const unsigned char* in, std::size_t size, char* out) {
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t steps = 0;
  for (; steps * 24 + 32 <= size; ++steps) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + steps * 24));
    // Bytes 0-11 to the low lane's words 1-3, bytes 12-23 to the high lane's words 0-2.
    v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    // 0-25 → 13, 26-51 → 0, 52-61 → 1-10, 62 → 11, 63 → 12: the place of the range's offset.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values), _mm256_set1_epi8(13)));
    const __m256i symbols = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + steps * 32), symbols);
  }
  return steps;
}

// Decodes 32 symbols into 24 bytes at each step while all 32 are of the alphabet and `room` allows the
// step's 32-byte store; the steps' count (a step with any other byte is left to the plain loop, which
// names it). A symbol is checked by its two halves: the low half's row and the high half's column in a
// table of bits meet for no symbol of the alphabet and for every other byte.
__attribute__((target("avx2"))) std::size_t decode_base64_avx2(const unsigned char* in, std::size_t size, char* out,
                                                                std::size_t room) {
  const __m256i low_rows = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                            0x1b, 0x1b, 0x1a,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                                            0x1b, 0x1b, 0x1a);
  const __m256i high_columns = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10,  //
                                                0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                                0x10, 0x10, 0x10, 0x10);
  // By the high half ('/' apart): what turns a symbol into its value.
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t steps = 0;
  for (; steps * 32 + 32 <= size && steps * 24 + 32 <= room; ++steps) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + steps * 32));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), slash);
    const __m256i low = _mm256_and_si256(v, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(low_rows, low), _mm256_shuffle_epi8(high_columns, high))) break;
    const __m256i values = _mm256_add_epi8(v, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), high)));
    // Four 6-bit values to 24 bits in each word, then the words' three bytes in order, twelve from each lane.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, gather);
    words = _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + steps * 24), words);
  }
  return steps;
}
#endif

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  // Written through a pointer into a string of the final size: appending a character at a time checks the
  // capacity for each, which the relay's tunnel (every byte of a download) notices.
  const std::size_t at = out.size();
  const std::size_t total = at + (bytes.size() + 2) / 3 * 4;
  // The size is the one asked for: the one handed to the callback may be the capacity it grew to.
  out.resize_and_overwrite(total, [&](char* buffer, std::size_t) {
    char* o = buffer + at;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
    if (base64_avx2()) {
      const std::size_t steps = encode_base64_avx2(in, bytes.size(), o);
      i = steps * 24;
      o += steps * 32;
    }
#endif
    for (; i + 3 <= bytes.size(); i += 3) {
      const std::uint32_t n = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
      *o++ = kAlphabet[n >> 18 & 63];
      *o++ = kAlphabet[n >> 12 & 63];
      *o++ = kAlphabet[n >> 6 & 63];
      *o++ = kAlphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
      const std::uint32_t n = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
      *o++ = kAlphabet[n >> 18 & 63];
      *o++ = kAlphabet[n >> 12 & 63];
      *o++ = rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
      *o++ = '=';
    }
    return total;
  });
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

[[nodiscard]] std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
  }
  // Every quad but the last, while all four are of the alphabet, in one pass without a branch per byte (a
  // relayed download is all base64); the loop below takes the rest, and names a bad byte where it stands.
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t q = 0;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* buffer, std::size_t size) {
    char* o = buffer;
    const std::size_t body = text.empty() ? 0 : text.size() - 4;
#if defined(__x86_64__) && defined(__GNUC__)
    if (base64_avx2()) {
      const std::size_t steps = decode_base64_avx2(in, body, o, size);
      q = steps * 32;
      o += steps * 24;
    }
#endif
    for (; q < body; q += 4) {
      const int a = kDecode[in[q]];
      const int b = kDecode[in[q + 1]];
      const int c = kDecode[in[q + 2]];
      const int d = kDecode[in[q + 3]];
      if ((a | b | c | d) < 0) break;
      const auto n = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                     static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
      *o++ = static_cast<char>(n >> 16 & 0xff);
      *o++ = static_cast<char>(n >> 8 & 0xff);
      *o++ = static_cast<char>(n & 0xff);
    }
    return static_cast<std::size_t>(o - buffer);
  });
  for (; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    std::array<std::uint32_t, 4> v{};
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[q + k];
      if (c == '=' && last && k >= 2) {
        ++padding;
        continue;
      }
      if (padding > 0 || kDecode[static_cast<unsigned char>(c)] < 0) {
        return std::unexpected(fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), q + k));
      }
      v[k] = static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(c)]);
    }
    const std::uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Canonical form: the bits that padding leaves unused must be zero.
    if ((padding == 2 && (v[1] & 0x0f) != 0) || (padding == 1 && (v[2] & 0x03) != 0)) {
      const std::size_t pos = q + 3 - static_cast<std::size_t>(padding);
      return std::unexpected(fmt::format("invalid last symbol '{}' at offset {} (non-zero trailing bits)", text[pos], pos));
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ---- images ------------------------------------------------------------------------------------------------

namespace {

const char* stb_reason() {
  const char* r = imaging::stb_zeroed::failure_reason();
  return r != nullptr ? r : "unknown error";
}

void append_to_string(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

[[nodiscard]] std::expected<std::string, ImageError> image_to_png(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(ImageError{ImageError::Stage::Decode, "image data too large"});
  }
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  if (auto header = text::check_image_header(bytes); !header) {
    return std::unexpected(ImageError{ImageError::Stage::Decode, header.error()});
  }
  int w = 0, h = 0, comp = 0;
  // Decoded into zeroed buffers: what a damaged file leaves unwritten must not carry old heap bytes to a model.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(imaging::stb_zeroed::load(data, len, &w, &h, &comp, 0),
                                                   imaging::stb_zeroed::free_pixels);
  if (!pixels) return std::unexpected(ImageError{ImageError::Stage::Decode, stb_reason()});
  std::string png;
  if (stbi_write_png_to_func(append_to_string, &png, w, h, comp, pixels.get(), w * comp) == 0 || png.empty()) {
    return std::unexpected(ImageError{ImageError::Stage::Encode, "the encoder refused the image"});
  }
  return png;
}

// ---- the private media folder ------------------------------------------------------------------------------

namespace {

constexpr std::chrono::hours kPruneInterval{1};

// Per-process hash key: names stay equal for equal content within the process but cannot be guessed.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

const HashKey& hash_key() {
  static const HashKey key = [] {
    std::random_device rd;
    const auto draw = [&rd] { return static_cast<std::uint64_t>(rd()) << 32 | rd(); };
    return HashKey{draw(), draw()};
  }();
  return key;
}

std::string content_hash(std::string_view bytes) {
  // The byte count goes first (8 bytes, little-endian) so that no payload is a prefix-collision of another.
  std::string input;
  input.reserve(8 + bytes.size());
  std::uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) input += static_cast<char>(n >> (8 * i) & 0xff);
  input.append(bytes);
  const auto& key = hash_key();
  return fmt::format("{:016x}", siphash13(input, key.k0, key.k1));
}

}  // namespace

MediaFolder::MediaFolder(fs::path dir, std::uintmax_t max_bytes)
    : dir_(std::move(dir)), max_bytes_(max_bytes), last_prune_ms_(std::numeric_limits<std::int64_t>::min()) {}

fs::path MediaFolder::in_data_dir(const fs::path& data_dir) { return data_dir / "media-temp"; }

bool MediaFolder::claim_prune(std::chrono::system_clock::time_point now) {
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t last = last_prune_ms_.load();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::milliseconds>(kPruneInterval).count();
  if (last != std::numeric_limits<std::int64_t>::min() && now_ms - last < interval) return false;
  return last_prune_ms_.compare_exchange_strong(last, now_ms);  // false: another thread prunes
}

// The file `name` in the folder, made from what `produce` answers only when it is not there yet: a
// conversion costs seconds for a large image, and the same image is asked for on every request of a
// conversation.
template <typename Produce>
std::expected<fs::path, std::string> MediaFolder::store(const std::string& name, Produce&& produce,
                                                        std::string_view write_failure) {
  const fs::path& dir = dir_;
  const fs::path path = dir / name;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Reuse counts as use: refresh the time so that pruning spares files a live session still points at.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return path;
  }
  std::expected<std::string, std::string> bytes = produce();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto made = create_private_dir(dir); !made) {
    return std::unexpected(fmt::format("{}: {}", write_failure, made.error().detail()));
  }
  if (auto written = write_file_atomic(path, *bytes, fs::perms::owner_read | fs::perms::owner_write); !written) {
    return std::unexpected(fmt::format("{}: {}", write_failure, written.error().detail()));
  }
  if (const auto now = std::chrono::system_clock::now(); claim_prune(now)) {
    if (const auto removed = prune_temp_media(dir, kTempMediaMaxAge, now); removed > 0) {
      VLOG_INFO("[transform] removed {} old media files from {}", removed, dir.string());
    }
  }
  if (const auto removed = trim_temp_media(dir, max_bytes_, path); removed > 0) {
    VLOG_INFO("[transform] removed the {} media files used longest ago from {}: the folder was full", removed,
              dir.string());
  }
  return path;
}

namespace {

[[nodiscard]] std::expected<std::string, std::string> decode_data_url(std::string_view data_url) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected("Invalid data URL: no comma found");
  auto bytes = decode_base64(data_url.substr(comma + 1));
  if (!bytes) return std::unexpected("Base64 decode failed: " + bytes.error());
  return std::move(*bytes);
}

bool is_plain_kind(std::string_view kind) {
  if (kind.empty() || kind.size() > 32) return false;
  for (const char c : kind) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, std::string> MediaFolder::save_png(std::string_view data_url) {
  auto bytes = decode_data_url(data_url);
  if (!bytes) return std::unexpected(bytes.error());
  static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  // Named after the image as it came, so an image already kept is found before anything is converted.
  const std::string name = fmt::format("velkor_img_{}.png", content_hash(*bytes));
  const auto png = [&]() -> std::expected<std::string, std::string> {
    if (std::string_view(*bytes).starts_with(kPngSignature)) return std::move(*bytes);
    auto converted = image_to_png(*bytes);
    if (!converted) {
      return std::unexpected(
          (converted.error().stage == ImageError::Stage::Decode ? "Image decode failed: " : "PNG encode failed: ") +
          converted.error().message);
    }
    return std::move(*converted);
  };
  return store(name, png, "Failed to write temp PNG");
}

std::expected<fs::path, std::string> MediaFolder::save_raw(std::string_view data_url, std::string_view kind) {
  // The kind becomes part of a file name.
  if (!is_plain_kind(kind)) return std::unexpected(fmt::format("Invalid media kind: \"{}\"", kind));
  auto bytes = decode_data_url(data_url);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view type = data_url.starts_with("data:") ? data_url.substr(5, data_url.find_first_of(";,") - 5)
                                                               : std::string_view{};
  const std::string name = fmt::format("velkor_{}_{}{}", kind, content_hash(*bytes), media_extension(type));
  return store(name, [&]() -> std::expected<std::string, std::string> { return std::move(*bytes); },
               "Failed to write temp file");
}

std::optional<std::string_view> input_audio_format(std::string_view url) {
  for (const auto& [prefix, format] : {std::pair{"data:audio/wav;base64,", "wav"}, std::pair{"data:audio/x-wav;base64,", "wav"},
                                       std::pair{"data:audio/wave;base64,", "wav"}, std::pair{"data:audio/mpeg;base64,", "mp3"},
                                       std::pair{"data:audio/mp3;base64,", "mp3"}}) {
    if (url.starts_with(prefix)) return format;
  }
  return std::nullopt;
}

std::string_view media_extension(std::string_view media_type) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"audio/wav", ".wav"},   {"audio/x-wav", ".wav"}, {"audio/wave", ".wav"},  {"audio/mpeg", ".mp3"},
      {"audio/mp3", ".mp3"},   {"audio/ogg", ".ogg"},   {"audio/opus", ".opus"}, {"audio/webm", ".webm"},
      {"audio/flac", ".flac"}, {"audio/x-flac", ".flac"}, {"audio/aac", ".aac"}, {"audio/mp4", ".m4a"},
      {"audio/x-m4a", ".m4a"}, {"audio/amr", ".amr"},   {"image/png", ".png"},   {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},   {"image/webp", ".webp"}, {"image/bmp", ".bmp"},
  };
  for (const auto& [type, extension] : kKnown) {
    if (type == media_type) return extension;
  }
  return ".bin";
}

std::size_t trim_temp_media(const fs::path& dir, std::uintmax_t max_bytes, const fs::path& keep) {
  struct Entry {
    fs::path path;
    std::int64_t used_ns;
    std::uintmax_t bytes;
  };
  std::vector<Entry> files;
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    total += static_cast<std::uintmax_t>(st.st_size);
    if (it->path() == keep) continue;
    files.push_back({it->path(), std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::uintmax_t>(st.st_size)});
  }
  if (total <= max_bytes) return 0;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.used_ns < b.used_ns; });
  std::size_t removed = 0;
  for (const auto& file : files) {
    if (total <= max_bytes) break;
    std::error_code rm;
    if (fs::remove(file.path, rm)) {
      total -= file.bytes;
      ++removed;
    } else if (rm) {
      VLOG_WARN("[transform] could not remove media file {}: {}", file.path.string(), rm.message());
    }
  }
  return removed;
}

std::size_t prune_temp_media(const fs::path& dir, std::chrono::system_clock::duration max_age,
                             std::chrono::system_clock::time_point now) {
  const auto cutoff = now - max_age;
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
    else if (rm) VLOG_WARN("[transform] could not remove old media file {}: {}", it->path().string(), rm.message());
  }
  return removed;
}

}  // namespace velkor::session
