#include "imaging/jpeg_decode.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace velkor::imaging::jpeg {

namespace {

// Encoders write about a dozen scans; thousands of tiny scans make a small file decode for minutes.
constexpr int kMaxScans = 500;

// The library reports a fatal error by calling back; it jumps back to the call with the text kept. Nothing
// with a destructor lives between the setjmp and a jump (the buffers are malloc'd and freed by hand).
struct Failure {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

struct Progress {
  jpeg_progress_mgr pub{};
  Failure* failure = nullptr;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* failure = reinterpret_cast<Failure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, failure->message);
  std::longjmp(failure->jump, 1);
}

// Warnings (damaged entropy data, a premature end) are decoded past, as the library does; nothing is
// printed.
void on_message(j_common_ptr, int) {}

void on_progress(j_common_ptr cinfo) {
  auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    std::snprintf(progress->failure->message, sizeof progress->failure->message,
                  "the JPEG has more than %d scans", kMaxScans);
    std::longjmp(progress->failure->jump, 1);
  }
}

unsigned char luminance(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((r * 77 + g * 150 + b * 29) >> 8);
}

// x·y/255 rounded, for ink over black.
unsigned char ink(unsigned x, unsigned y) {
  const unsigned t = x * y + 128;
  return static_cast<unsigned char>((t + (t >> 8)) >> 8);
}

// One decoded row (grey, RGB or CMYK as the library gave it) into `out` with `channels` channels.
void convert_row(const unsigned char* in, int in_channels, unsigned char* out, int channels, unsigned width) {
  for (unsigned x = 0; x < width; ++x, in += in_channels, out += channels) {
    unsigned char r = in[0], g = in[0], b = in[0];
    if (in_channels == 3) {
      g = in[1];
      b = in[2];
    } else if (in_channels == 4) {
      r = ink(in[0], in[3]);
      g = ink(in[1], in[3]);
      b = ink(in[2], in[3]);
    }
    const bool grey = in_channels == 1;
    switch (channels) {
      case 1: out[0] = grey ? r : luminance(r, g, b); break;
      case 2: out[0] = grey ? r : luminance(r, g, b); out[1] = 255; break;
      case 3: out[0] = r; out[1] = g; out[2] = b; break;
      default: out[0] = r; out[1] = g; out[2] = b; out[3] = 255; break;
    }
  }
}

void prepare(jpeg_decompress_struct& cinfo, Failure& failure, Progress& progress, const unsigned char* data,
             int len) {
  cinfo.err = jpeg_std_error(&failure.pub);
  failure.pub.error_exit = on_error;
  failure.pub.emit_message = on_message;
  jpeg_create_decompress(&cinfo);
  progress.pub.progress_monitor = on_progress;
  progress.failure = &failure;
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(len));
  jpeg_read_header(&cinfo, TRUE);
}

int own_channels(const jpeg_decompress_struct& cinfo) { return cinfo.num_components == 1 ? 1 : 3; }

}  // namespace

bool is_jpeg(const unsigned char* data, int len) {
  // stb takes fill bytes before the start marker (FF FF D8 …) as JPEG too: such a file is refused here
  // rather than left to it.
  int i = 0;
  while (i < len && data[i] == 0xFF) ++i;
  return i > 0 && i < len && data[i] == 0xD8;
}

bool info(const unsigned char* data, int len, int* w, int* h, int* comp, std::string& why) {
  jpeg_decompress_struct cinfo{};
  Failure failure;
  Progress progress;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    why = failure.message;
    return false;
  }
  prepare(cinfo, failure, progress, data, len);
  if (w != nullptr) *w = static_cast<int>(cinfo.image_width);
  if (h != nullptr) *h = static_cast<int>(cinfo.image_height);
  if (comp != nullptr) *comp = own_channels(cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

unsigned char* load(const unsigned char* data, int len, int* w, int* h, int* comp, int wanted,
                    unsigned long long max_pixels, std::string& why) {
  jpeg_decompress_struct cinfo{};
  Failure failure;
  Progress progress;
  unsigned char* volatile pixels = nullptr;
  unsigned char* volatile row = nullptr;
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    std::free(pixels);
    std::free(row);
    why = failure.message;
    return nullptr;
  }
  prepare(cinfo, failure, progress, data, len);
  const unsigned long long area = static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height;
  if (area == 0 || area > max_pixels) {
    jpeg_destroy_decompress(&cinfo);
    why = area == 0 ? "the JPEG has no pixels" : "the JPEG has more pixels than allowed";
    return nullptr;
  }
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int channels = wanted >= 1 && wanted <= 4 ? wanted : own_channels(cinfo);
  const unsigned width = cinfo.output_width;
  const auto stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  pixels = static_cast<unsigned char*>(std::calloc(stride * cinfo.output_height, 1));
  row = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(width) * cinfo.output_components, 1));
  if (pixels == nullptr || row == nullptr) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory for a %ux%u JPEG", width,
                  cinfo.output_height);
    std::longjmp(failure.jump, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION y = cinfo.output_scanline;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&cinfo, rows, 1) != 1) break;
    convert_row(row, cinfo.output_components, pixels + stride * y, channels, width);
  }
  if (w != nullptr) *w = static_cast<int>(width);
  if (h != nullptr) *h = static_cast<int>(cinfo.output_height);
  if (comp != nullptr) *comp = own_channels(cinfo);
  // A file that ends early keeps the rows read so far (the rest stay zero), as stb did; its trailer is not
  // read, so the decode is abandoned rather than finished.
  jpeg_abort_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::free(row);
  return pixels;
}

}  // namespace velkor::imaging::jpeg
