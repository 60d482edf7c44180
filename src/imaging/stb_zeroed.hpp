#pragma once
// stb_image's decoders built privately for every decode of a picture from outside (the desktop codec, the
// conversions for the model), every buffer they make starting zeroed. Debian's library allocates with plain malloc, and a damaged JPEG (a 217-byte 3×2 file)
// left pixels it never wrote holding whatever the heap held before, which could be re-encoded and sent on.
// JPEG goes to libjpeg-turbo instead (imaging/jpeg_decode.hpp): that stb overruns a damaged Huffman table.

#include <cstddef>
#include <cstdint>

#include "imaging/codec.hpp"

namespace velkor::imaging::stb_zeroed {

// Every header check of a picture from outside goes through `info`, never the system library's.
// As stbi_info_from_memory, stbi_load_from_memory, stbi_failure_reason and stbi_image_free (the reason is
// this build's own, not the system library's), with two bounds of their own: a file too short to hold the
// pixels its header declares (the bytes of an uncompressed one, what a compressed one's coding can pack) is
// refused by both before anything of their size is made, and no buffer of a decode grows past what those
// pixels take (a PNG whose data inflates to gigabytes stops there). A load refuses a picture of more than
// `max_pixels`.
int info(const unsigned char* data, int len, int* w, int* h, int* comp);
unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                    std::uint64_t max_pixels = kMaxDecodePixels);
// As stbi_is_16_bit_from_memory and stbi_load_16_from_memory (samples in the machine's byte order), under
// the same bounds; freed with free_pixels.
bool is_16_bit(const unsigned char* data, int len);
std::uint16_t* load_16(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                       std::uint64_t max_pixels = kMaxDecodePixels);
const char* failure_reason();
void free_pixels(void* pixels);

}  // namespace velkor::imaging::stb_zeroed
