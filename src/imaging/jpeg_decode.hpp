#pragma once
// JPEG through libjpeg-turbo for every picture from outside. Debian's stb_image (2.27) trusts a Huffman
// table's code counts: a table declaring more than 256 codes writes past its arrays (a 288-byte file did),
// in the header pass as well as in the decode, so JPEG never reaches it.

#include <string>

namespace velkor::imaging::jpeg {

// The bytes open with a JPEG start-of-image marker, after any fill bytes.
bool is_jpeg(const unsigned char* data, int len);

// Width, height and the channels a decode gives (1 for grey, 3 otherwise, as stb reports them). False with
// the reason in `why` when the header cannot be read.
bool info(const unsigned char* data, int len, int* w, int* h, int* comp, std::string& why);

// Pixels in a zeroed buffer from calloc (release with free): `wanted` channels (1-4), or the file's own
// (1 or 3) when 0; `comp` gets the file's own. Null with the reason in `why`. A picture over
// `max_pixels` is refused before a pixel is decoded; a progressive file of more scans than any encoder
// writes is refused rather than decoded for minutes.
unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                    unsigned long long max_pixels, std::string& why);

}  // namespace velkor::imaging::jpeg
