/*
 * Re-encodes an image held in a base64 data URL as a PNG data URL, and offers plain base64
 * encoding. The payload passes through a strict base64 decoder, a check of the image header, the
 * stb decoder and the stb PNG writer, in that order, and the first step to fail returns its error
 * text. Despite the converter's name, nothing here tests for BMP, while a URL already declared as
 * PNG is returned unchanged. Decoder and encoder share one alphabet, from which the reverse table
 * is built at compile time.
 */
#include "text/image_data_url.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "imaging/stb_zeroed.hpp"
#include "text/image_limits.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace velkor::text {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for every byte value, so any input byte can be an index once cast to unsigned char.
// -1 marks bytes outside the alphabet, '=' among them.
constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kReverse = make_reverse();

// Standard alphabet, padding required, and the unused bits of the last group zero (canonical form), so a
// payload has exactly one accepted spelling.
[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", in.size()));
  std::size_t padding = 0;
  // The length check above guarantees at least four characters here, so reading the second to last
  // is in range.
  if (!in.empty() && in.back() == '=') padding = in[in.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t group = 0; group < in.size(); group += 4) {
    const bool last = group + 4 == in.size();
    // Only the last group may be short. A '=' anywhere earlier is looked up as data and rejected:
    // "A===" counts two padding characters and fails at offset 1.
    const std::size_t data_chars = last ? 4 - padding : 4;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[group + k];
      std::int8_t v = 0;
      if (k < data_chars) {
        v = kReverse[static_cast<unsigned char>(c)];
        if (v < 0) return std::unexpected(fmt::format("invalid byte {} at offset {}", static_cast<unsigned char>(c), group + k));
      } else if (c != '=') {
        return std::unexpected(fmt::format("invalid padding at offset {}", group + k));
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    // Two, three or four data characters carry one, two or three bytes. "TQ==" gives bits
    // 0x4D0000, so one byte, 0x4D, with the low 16 bits zero; "TR==" gives 0x4D1000 and is refused
    // for its leftover bits.
    const std::size_t bytes = data_chars - 1;
    const std::uint32_t unused = bits & ((1u << (8 * (3 - bytes))) - 1);
    if (unused != 0) return std::unexpected(fmt::format("non-canonical trailing bits at offset {}", group + data_chars - 1));
    for (std::size_t b = 0; b < bytes; ++b) out.push_back(static_cast<unsigned char>(bits >> (16 - 8 * b)));
  }
  return out;
}

std::string encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + k])); };
    std::uint32_t bits = byte(0) << 16;
    if (n > 1) bits |= byte(1) << 8;
    if (n > 2) bits |= byte(2);
    // n input bytes fill n + 1 characters and the rest is padding: the single byte 0x4D becomes
    // "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=');
  }
  return out;
}

// Write callback for stb; context is the output vector. It appends, so the result holds however
// many pieces the writer delivers.
void append_png_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  const auto* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

[[nodiscard]] std::expected<std::string, std::string> convert_bmp_data_url_to_png(std::string_view data_url) {
  // The declared type alone decides; such a payload is not decoded or checked.
  if (data_url.starts_with("data:image/png")) return std::string(data_url);
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string("invalid data URL format"));
  std::string_view payload = data_url.substr(comma + 1);
  // Text from a second comma on is dropped; without one, find returns npos and substr keeps
  // everything.
  payload = payload.substr(0, payload.find(','));

  auto bytes = base64_decode(payload);
  if (!bytes) return std::unexpected("base64 decode failed: " + bytes.error());
  // An empty payload is valid base64, so it has to be caught here.
  if (bytes->empty()) return std::unexpected(std::string("image decode failed: no image data"));
  // The declared size is checked before decoding: a pasted header alone can ask for gigabytes.
  if (auto header = check_image_header(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      !header) {
    return std::unexpected("image decode failed: " + header.error());
  }

  int width = 0, height = 0, channels = 0;
  // The final 0 keeps the image's own channel count, which the PNG writer needs below. The
  // unique_ptr frees the pixels on every return path.
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      imaging::stb_zeroed::load(bytes->data(), static_cast<int>(bytes->size()), &width, &height, &channels, 0),
      imaging::stb_zeroed::free_pixels);
  if (!pixels) {
    const char* reason = imaging::stb_zeroed::failure_reason();
    return std::unexpected(fmt::format("image decode failed: {}", reason ? reason : "unknown image format"));
  }

  std::vector<unsigned char> png;
  // The last argument is the bytes per row: stb's pixel rows are packed without gaps.
  if (stbi_write_png_to_func(append_png_bytes, &png, width, height, channels, pixels.get(), width * channels) == 0 ||
      png.empty()) {
    return std::unexpected(fmt::format("PNG encode failed: cannot encode a {}x{} image with {} channels", width,
                                       height, channels));
  }
  return "data:image/png;base64," + encode(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
}

std::string base64_encode(std::string_view bytes) { return encode(bytes); }

}  // namespace velkor::text
