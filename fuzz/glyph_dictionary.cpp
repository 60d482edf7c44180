// Glyph dictionary files and the editor's hexadecimal glyphs: reading never crashes or reserves what a short
// file claims, what is read writes back to bytes that read as the same dictionary, and an unpacked glyph
// always has the size asked for.

#include "dict_ocr/commands.hpp"
#include "dict_ocr/store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const auto read = dict_ocr::decode_dict(input);
  if (read) {
    const std::string again = dict_ocr::encode_dict(*read);
    FUZZ_CHECK(again.size() <= input.size(), "a dictionary wrote back longer than it was read");
    const auto reread = dict_ocr::decode_dict(again);
    FUZZ_CHECK(reread && *reread == *read, "a dictionary written back reads differently");
  }
  const std::uint32_t width = size > 0 ? data[0] % 40 : 0;
  const std::uint32_t height = size > 1 ? data[1] % 40 : 0;
  const auto glyph = dict_ocr::unpack_packed_hex(input.substr(std::min<std::size_t>(2, size)), width, height);
  if (glyph) {
    FUZZ_CHECK(glyph->size() == std::size_t{width} * height, "an unpacked glyph has another size");
    if (width > 0) {
      const auto packed = dict_ocr::pack_bits(*glyph, width);
      FUZZ_CHECK(packed.size() == std::size_t{(width + 7) / 8} * height, "packing gave another row size");
    }
  }
  return 0;
}
