#pragma once
// Image headers that declare a canvas far beyond the pixel limit with almost no data behind them, one per
// format the decoder reads: every decode path must refuse them from the header, before it allocates.

#include <cstdint>
#include <string>
#include <vector>

namespace velkor::testing {

struct ImageBomb {
  const char* format;
  std::string bytes;
};

inline void put_le(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_be(std::string& b, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// Headers declaring `w` x `h` pixels in each format.
inline std::vector<ImageBomb> image_bombs(std::uint32_t w = 16000, std::uint32_t h = 16000) {
  std::vector<ImageBomb> out;
  std::string bmp = "BM";
  put_le(bmp, 54, 4), put_le(bmp, 0, 4), put_le(bmp, 54, 4), put_le(bmp, 40, 4), put_le(bmp, w, 4), put_le(bmp, h, 4);
  put_le(bmp, 1, 2), put_le(bmp, 24, 2), put_le(bmp, 0, 4), put_le(bmp, 0, 4), put_le(bmp, 2835, 4);
  put_le(bmp, 2835, 4), put_le(bmp, 0, 4), put_le(bmp, 0, 4);
  out.push_back({"BMP", bmp});
  std::string core = "BM";  // the old 12-byte core header
  put_le(core, 26, 4), put_le(core, 0, 4), put_le(core, 26, 4), put_le(core, 12, 4), put_le(core, w, 2);
  put_le(core, h, 2), put_le(core, 1, 2), put_le(core, 24, 2);
  out.push_back({"BMP core header", core});
  std::string png = "\x89PNG\r\n\x1a\n";
  put_be(png, 13, 4);
  png += "IHDR";
  put_be(png, w, 4), put_be(png, h, 4);
  png += std::string("\x08\x02\x00\x00\x00", 5);
  put_be(png, 0, 4);
  out.push_back({"PNG", png});
  std::string gif = "GIF89a";
  put_le(gif, w, 2), put_le(gif, h, 2);
  gif += std::string("\x00\x00\x00", 3);
  out.push_back({"GIF", gif});
  out.push_back({"PNM", "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n"});
  std::string psd = "8BPS";
  put_be(psd, 1, 2), put_be(psd, 0, 4), put_be(psd, 0, 2), put_be(psd, 3, 2), put_be(psd, h, 4), put_be(psd, w, 4);
  put_be(psd, 8, 2), put_be(psd, 3, 2);
  out.push_back({"PSD", psd});
  out.push_back({"HDR", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n"});
  std::string tga(2, '\0');
  tga.push_back('\x02');
  tga += std::string(9, '\0');
  put_le(tga, w, 2), put_le(tga, h, 2);
  tga.push_back('\x18');
  tga.push_back('\0');
  out.push_back({"TGA", tga});
  return out;
}

// A progressive JPEG of 3×2 pixels whose first scan (the DC terms, by a table whose one code means "no
// change") begins but carries no data, and no scan follows: every coefficient is one the decoder never
// wrote. Decoded into zeroed buffers it is mid grey (128) throughout; decoded into plain malloc'd ones it
// carries whatever the heap held before.
inline std::string unscanned_jpeg() {
  std::string out = "\xff\xd8\xff\xdb";
  put_be(out, 67, 2);
  out += std::string(1, '\0') + std::string(64, '\x01');
  out += "\xff\xc2";
  put_be(out, 17, 2);
  out += '\x08';
  put_be(out, 2, 2);
  put_be(out, 3, 2);
  out += '\x03';
  for (char id = 1; id <= 3; ++id) out += std::string{id, '\x11', '\0'};
  out += "\xff\xc4";
  put_be(out, 2 + 17 + 1, 2);
  out += std::string{'\0', '\x01'} + std::string(15, '\0') + std::string(1, '\0');
  out += "\xff\xda";
  put_be(out, 12, 2);
  out += '\x03';
  for (char id = 1; id <= 3; ++id) out += std::string{id, '\0'};
  out += std::string{'\0', '\0', '\0'};
  return out + "\xff\xd9";
}

// A baseline 8×8 grey JPEG with a Huffman table whose code counts add up to 16 × 255 codes, more than the
// 256 symbols a table has room for, placed before the frame header (read by a header check) or after it
// (read only when decoding). A decoder that trusts the counts writes far past its table.
inline std::string overfull_huffman_jpeg(bool before_frame) {
  std::string table = "\xff\xc4";
  put_be(table, 2 + 17 + 16, 2);
  table += '\0';                            // DC table 0
  table += std::string(16, '\xff');         // 255 codes of every length
  table += std::string(16, '\0');           // the first few symbols; the segment says no more
  std::string frame = "\xff\xc0";
  put_be(frame, 11, 2);
  frame += '\x08';
  put_be(frame, 8, 2);
  put_be(frame, 8, 2);
  frame += std::string{'\x01', '\x01', '\x11', '\0'};
  std::string out = "\xff\xd8\xff\xdb";
  put_be(out, 67, 2);
  out += std::string(1, '\0') + std::string(64, '\x01');
  out += before_frame ? table + frame : frame + table;
  out += "\xff\xda";
  put_be(out, 8, 2);
  out += std::string{'\x01', '\x01', '\x00', '\0', '\x3f', '\0'};
  return out + std::string(16, '\x55') + "\xff\xd9";
}

}  // namespace velkor::testing
