#include "session/clip_estimate.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "session/media.hpp"

namespace velkor::session {

namespace {

constexpr std::size_t kHeaderBytes = 4096;

// The payload's size decoded, from its Base64 text alone.
std::uint64_t decoded_size(std::string_view base64) {
  const std::uint64_t whole = base64.size() / 4 * 3;
  std::uint64_t padding = 0;
  if (base64.size() % 4 == 0) {
    if (base64.ends_with("==")) padding = 2;
    else if (base64.ends_with('=')) padding = 1;
  }
  return whole - padding;
}

// `count` bytes (fewer at the end) of the payload from byte `from`, decoding only the Base64 around them;
// none when that text does not decode.
std::optional<std::string> decoded_slice(std::string_view base64, std::uint64_t from, std::size_t count) {
  const std::uint64_t first_char = from / 3 * 4;
  if (first_char >= base64.size()) return std::string();
  const std::uint64_t skip = from % 3;
  const std::uint64_t chars = (skip + count + 2) / 3 * 4;
  std::string_view part = base64.substr(first_char, chars);
  part = part.substr(0, part.size() / 4 * 4);
  auto bytes = decode_base64(part);
  if (!bytes) return std::nullopt;
  if (skip >= bytes->size()) return std::string();
  return bytes->substr(skip, count);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::optional<std::uint64_t> wav_byte_rate(std::string_view base64) {
  const auto head = decoded_slice(base64, 0, kHeaderBytes);
  if (!head || head->size() < 12 || !head->starts_with("RIFF") || head->substr(8, 4) != "WAVE") return std::nullopt;
  // The chunks after the RIFF header; "fmt " holds the byte rate 8 bytes into its body.
  std::size_t at = 12;
  while (at + 8 <= head->size()) {
    const std::uint64_t body = le32(*head, at + 4);
    if (head->substr(at, 4) == "fmt ") {
      if (body < 12 || at + 8 + 12 > head->size()) return std::nullopt;
      const std::uint32_t rate = le32(*head, at + 8 + 8);
      return rate > 0 ? std::optional<std::uint64_t>(rate) : std::nullopt;
    }
    at += 8 + body + (body & 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mp3_byte_rate(std::string_view base64) {
  std::uint64_t start = 0;
  if (const auto tag = decoded_slice(base64, 0, 10); tag && tag->size() == 10 && tag->starts_with("ID3")) {
    // The tag's size: four bytes of seven bits each, after its 10-byte header (and a footer when flagged).
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) size = size << 7 | (static_cast<unsigned char>((*tag)[i]) & 0x7f);
    start = 10 + size + ((static_cast<unsigned char>((*tag)[5]) & 0x10) != 0 ? 10 : 0);
  }
  const auto head = decoded_slice(base64, start, kHeaderBytes);
  if (!head) return std::nullopt;
  // Bit rates of layer III in kbit/s by index: MPEG-1, then MPEG-2 and 2.5.
  static constexpr std::array<std::uint32_t, 16> kMpeg1{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr std::array<std::uint32_t, 16> kMpeg2{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  for (std::size_t i = 0; i + 3 <= head->size(); ++i) {
    const auto b0 = static_cast<unsigned char>((*head)[i]);
    const auto b1 = static_cast<unsigned char>((*head)[i + 1]);
    const auto b2 = static_cast<unsigned char>((*head)[i + 2]);
    if (b0 != 0xff || (b1 & 0xe0) != 0xe0) continue;
    const unsigned version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
    const unsigned layer = (b1 >> 1) & 3;    // 1: layer III
    if (version == 1 || layer != 1) continue;
    const std::uint32_t kbps = (version == 3 ? kMpeg1 : kMpeg2)[b2 >> 4];
    if (kbps == 0) continue;
    return std::uint64_t{kbps} * 125;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> clip_bytes_per_second(std::string_view data_url) {
  const auto format = input_audio_format(data_url);
  if (!format) return std::nullopt;
  const std::string_view base64 = data_url.substr(data_url.find(',') + 1);
  return *format == "wav" ? wav_byte_rate(base64) : mp3_byte_rate(base64);
}

std::uint64_t clip_token_estimate(std::string_view data_url) {
  if (!input_audio_format(data_url)) return kClipNoteTokens;
  const std::uint64_t bytes = decoded_size(data_url.substr(data_url.find(',') + 1));
  const std::uint64_t per_second = clip_bytes_per_second(data_url).value_or(kFewestClipBytesPerSecond);
  const std::uint64_t seconds = (bytes + per_second - 1) / per_second;
  return std::max(kClipNoteTokens, seconds * kSoundTokensPerSecond);
}

}  // namespace velkor::session
