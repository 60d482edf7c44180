// Image decoding on every path: the header check and both converters agree on what they take, nothing
// beyond the pixel limit is decoded, and a converted image reads back with the size its header declared.
// The desktop codec (decoding by content, WebP and TIFF included) never decodes past its own limit, agrees
// with decoding as the format it sniffed, and yields exactly width × height RGBA pixels; a 16-bit PNG decoded
// at its depth is the same picture.

#include <stb_image.h>

#include <memory>

#include "fuzz_check.hpp"
#include "imaging/codec.hpp"
#include "session/media.hpp"
#include "text/image_data_url.hpp"
#include "text/image_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view bytes = fuzz::as_text(data, size);
  // A picture of millions of pixels from a few bytes (a header with no data behind it) is decoded once and
  // held to the limits; its round trips through the converters are left to smaller ones, which take the
  // same paths in a fraction of the time under the sanitizers.
  const auto declared = text::check_image_header(bytes);
  const auto desktop = imaging::decode_image(bytes);
  const bool large = (declared && std::uint64_t(declared->width) * std::uint64_t(declared->height) > (1u << 20)) ||
                     (desktop && std::uint64_t(desktop->width) * desktop->height > (1u << 20));
  if (desktop) {
    FUZZ_CHECK(imaging::sniff_format(bytes).has_value(), "an image of no known format was decoded");
    FUZZ_CHECK(std::uint64_t{desktop->width} * desktop->height <= imaging::kMaxDecodePixels,
               "the desktop codec decoded past its pixel limit");
    FUZZ_CHECK(desktop->rgba.size() == std::size_t{desktop->width} * desktop->height * 4,
               "the decoded pixels do not fill the picture");
    if (!large) {
      const auto again = imaging::decode_image_as(bytes, *imaging::sniff_format(bytes));
      FUZZ_CHECK(again && again->rgba == desktop->rgba, "decoding as the sniffed format gave another picture");
    }
  }
  // A 16-bit PNG at its own depth (the images-to-PDF command's): the same picture as at 8 bits, whose
  // samples are the high bytes of these.
  if (!large && imaging::is_16_bit_png(bytes)) {
    const auto deep = imaging::decode_png_16(bytes);
    FUZZ_CHECK(deep.has_value() == desktop.has_value(), "the two depths disagree on whether the PNG decodes");
    if (deep && desktop) {
      FUZZ_CHECK(deep->width == desktop->width && deep->height == desktop->height, "the two depths differ in size");
      FUZZ_CHECK(deep->rgba.size() == desktop->rgba.size(), "the 16-bit samples do not fill the picture");
      bool same = deep->rgba.size() == desktop->rgba.size();
      for (std::size_t i = 0; same && i < deep->rgba.size(); ++i) same = (deep->rgba[i] >> 8) == desktop->rgba[i];
      FUZZ_CHECK(same, "a 16-bit sample's high byte is not its 8-bit sample");
    }
  }
  if (large) {
    FUZZ_CHECK(!declared || std::uint64_t(declared->width) * std::uint64_t(declared->height) <= text::kMaxImagePixels ||
                   !session::image_to_png(bytes).has_value(),
               "an image over the pixel limit was decoded");
    return 0;
  }
  const auto& header = declared;
  const auto png = session::image_to_png(bytes);
  if (!header) FUZZ_CHECK(!png.has_value(), "an image refused by the header check was converted");
  const auto url = text::convert_bmp_data_url_to_png("data:image/bmp;base64," + session::encode_base64(bytes));
  FUZZ_CHECK(url.has_value() == png.has_value(), "the two converters disagree");
  if (!png) return 0;
  FUZZ_CHECK(static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height) <=
                 text::kMaxImagePixels,
             "an image over the pixel limit was decoded");
  int w = 0, h = 0, channels = 0;
  const std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), static_cast<int>(png->size()), &w, &h,
                            &channels, 0),
      stbi_image_free);
  FUZZ_CHECK(pixels != nullptr, "the PNG written does not decode");
  FUZZ_CHECK(w == header->width && h == header->height, "the PNG has another size than the header declared");
  return 0;
}
