#pragma once
// One image codec for all desktop code. Pictures are decoded to 8-bit RGBA either by what their bytes are
// (screenshots, templates and pictures handed over by a model) or by the file's extension (pictures a user
// picks in the dictionary editor), and encoded as PNG in memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::imaging {

enum class ImageFormat { Png, Jpeg, Gif, Bmp, Webp, Tiff };

std::string_view format_name(ImageFormat format);

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// A picture over this many pixels is refused before its pixels are decoded: a file of a few hundred bytes
// can declare a canvas of gigabytes. The same limit as the model's image converters (a 4096² canvas,
// 64 MB of RGBA; a 4K screen is half of it). A caller whose pictures are larger by their nature (a page
// made of a user's photo) names its own bound; the file must still hold the pixels its header declares.
inline constexpr std::uint64_t kMaxDecodePixels = 1ULL << 24;

// The format the bytes start with, if any codec here reads it.
std::optional<ImageFormat> sniff_format(std::string_view bytes);

// The format a file name's extension names (case-insensitive): png; jpg, jpeg, jpe, jfif; gif; bmp, dib;
// webp; tif, tiff.
std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path);

// Decodes by content, refusing a picture of more than `max_pixels`. The error is the decoder's own text.
[[nodiscard]] std::expected<Image, std::string> decode_image(std::string_view bytes,
                                                             std::uint64_t max_pixels = kMaxDecodePixels);

// Decodes as the given format; bytes of another format are refused rather than guessed at.
[[nodiscard]] std::expected<Image, std::string> decode_image_as(std::string_view bytes, ImageFormat format,
                                                                std::uint64_t max_pixels = kMaxDecodePixels);

// Reads and decodes a file by its extension. Errors name the fault (missing file, unknown extension, bad
// data) in the reader's or decoder's own words.
[[nodiscard]] std::expected<Image, std::string> load_image_file(const std::filesystem::path& path);

// 16-bit RGBA samples in the machine's byte order, rows top to bottom, no padding: a picture of more than 8
// bits a sample kept at its depth.
struct DeepImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> rgba;
};

// Whether the bytes are a PNG of 16 bits a sample.
bool is_16_bit_png(std::string_view bytes);

// Decodes a 16-bit PNG at 16 bits a sample, under the bounds of decode_image.
[[nodiscard]] std::expected<DeepImage, std::string> decode_png_16(std::string_view bytes,
                                                                  std::uint64_t max_pixels = kMaxDecodePixels);

// The RGB bytes of a picture: alpha dropped.
std::vector<std::uint8_t> to_rgb(const Image& image);

// A PNG file of RGBA pixels (8 bits a channel) as bytes. `rgba` must hold width × height × 4 bytes.
[[nodiscard]] std::expected<std::string, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> rgba);

}  // namespace velkor::imaging
