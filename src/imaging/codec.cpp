/*
 * Turns picture bytes into RGBA and RGBA back into PNG, with failures returned as text.
 * decode_image takes the format from the first bytes, load_image_file from the extension, and both
 * go through decode_image_as, which checks the signature and picks the WebP, TIFF or stb path. On
 * each path the size in the header passes check_size before the output pixels are allocated, and
 * the Image that check returns, sized but empty, is the one then filled. The TIFF and PNG
 * callbacks report into small structs on the stack.
 */
#include "imaging/codec.hpp"

#include <tiffio.h>
#include <webp/decode.h>
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "imaging/stb_zeroed.hpp"
#include "utils/fs.hpp"

namespace velkor::imaging {

namespace {

bool starts_with(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

std::expected<Image, std::string> check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the image has no pixels"));
  // The decoders' sizes are at most 32 bits each, so the 64-bit product cannot wrap. The limit
  // itself passes: 4096×4096 is 16777216, the default, while 4097×4096 is refused.
  if (width * height > max_pixels) {
    return std::unexpected(fmt::format("the image is {}×{} pixels, more than the {} allowed", width, height,
                                       max_pixels));
  }
  Image out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  return out;
}

std::uint32_t le32_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  // Goes from the highest byte down, so the first byte ends up lowest: 10 02 00 00 in hex gives
  // 0x210, or 528. The caller must make sure that four bytes exist at `at`.
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string stb_failure(const char* otherwise) {
  const char* reason = stb_zeroed::failure_reason();
  return reason != nullptr ? reason : otherwise;
}

// The size of a picture stb reads, from its header, held to the pixel limit.
std::expected<Image, std::string> stb_size(std::string_view bytes, std::uint64_t max_pixels) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(std::string("the file is too large"));
  int w = 0, h = 0, comp = 0;
  if (stb_zeroed::info(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                       &comp) == 0) {
    return std::unexpected(stb_failure("unreadable image"));
  }
  return check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels);
}

std::expected<Image, std::string> decode_stb(std::string_view bytes, std::uint64_t max_pixels) {
  auto out = stb_size(bytes, max_pixels);
  if (!out) return out;
  int w = 0, h = 0, comp = 0;
  // Asks for four channels whatever the file holds, so the copy below can count 4 bytes a pixel.
  // The buffer belongs to the library and goes back through free_pixels on each path.
  const std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stb_zeroed::load(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                       &comp, 4, max_pixels),
      stb_zeroed::free_pixels);
  if (!pixels) return std::unexpected(stb_failure("undecodable image"));
  out->rgba.assign(pixels.get(), pixels.get() + std::size_t{out->width} * out->height * 4);
  return out;
}

std::expected<Image, std::string> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (WebPGetInfo(data, bytes.size(), &w, &h) == 0) return std::unexpected(std::string("invalid WebP header"));
  auto out = check_size(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h), max_pixels);
  if (!out) return out;
  // The header alone passes the check above; a file cut short of the size its RIFF header states would
  // have the canvas made before the decoder finds the data missing (30 bytes made 256 MB).
  if (std::uint64_t{le32_at(bytes, 4)} + 8 > bytes.size()) {
    // The RIFF size leaves out the 8 bytes that come before what it counts: a stated 100 needs a
    // file of 108. Reading at offset 4 is in bounds because sniff_format has already asked for 12
    // bytes.
    return std::unexpected(std::string("the WebP file ends before the size its header states"));
  }
  out->rgba.resize(std::size_t{out->width} * out->height * 4);
  if (WebPDecodeRGBAInto(data, bytes.size(), out->rgba.data(), out->rgba.size(), static_cast<int>(out->width * 4)) ==
      nullptr) {
    return std::unexpected(std::string("corrupt WebP data"));
  }
  return out;
}

// libtiff reads through callbacks; this one serves a byte buffer and remembers the library's complaint.
struct TiffSource {
  std::string_view bytes;
  toff_t pos = 0;
  std::string error;
};

tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  // A read at or past the end gives 0, and one across it gives what is left: asked for 20 bytes at
  // position 90 of 100, it copies 10.
  if (size < 0 || s->pos >= s->bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  else if (whence == SEEK_END) base = s->bytes.size();
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
int tiff_error(TIFF*, void* user, const char* module, const char* fmt_text, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  // Only the first complaint is kept, cut at 511 characters. Returning 1 marks the message as
  // handled, so libtiff does not pass it on to its global handler.
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt_text, ap);
    s->error = module != nullptr ? fmt::format("{}: {}", module, text) : std::string(text);
  }
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::expected<Image, std::string> decode_tiff(std::string_view bytes, std::uint64_t max_pixels) {
  // Declared before the handle, so that tif is destroyed first: closing it may still call back
  // into source.
  TiffSource source{bytes};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &source);
  // Bounds a single allocation inside libtiff, whose sizes come from the file's tags, at 4 bytes a
  // pixel: 67108864 bytes for the default limit.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_pixels * 4));
  std::unique_ptr<TIFF, void (*)(TIFF*)> tif(
      TIFFClientOpenExt("memory", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                        tiff_unmap, options.get()),
      TIFFClose);
  if (!tif) return std::unexpected(source.error.empty() ? std::string("invalid TIFF header") : source.error);
  std::uint32_t w = 0, h = 0;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  auto out = check_size(w, h, max_pixels);
  if (!out) return out;
  std::vector<std::uint32_t> raster(std::size_t{w} * h);
  // Asks for the top row first, as Image wants it. The final 0 tells libtiff to go on past damaged
  // data, so a partly broken file can still give a picture.
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0) == 0) {
    return std::unexpected(source.error.empty() ? std::string("corrupt TIFF data") : source.error);
  }
  out->rgba.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // Each raster word packs a pixel with red in the low byte: 0xFF332211 becomes the bytes 11 22
    // 33 FF in hex.
    out->rgba[i * 4] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    out->rgba[i * 4 + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    out->rgba[i * 4 + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    out->rgba[i * 4 + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return out;
}

struct PngWriter {
  std::string out;
  std::string error;
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out.append(reinterpret_cast<const char*>(data), length);
}

void png_fail(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = message;
  // libpng requires that an error handler does not return. Control lands at the setjmp in
  // encode_rows, and the message is stored first because nothing after the jump runs.
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp: this frame holds nothing with a destructor.
bool encode_rows(PngWriter& w, std::uint32_t width, std::uint32_t height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (png == nullptr) {
    w.error = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // An error in the calls below comes back here with a non-zero value. png and info are set before
  // the setjmp and not changed before a jump, so both are still valid to free. Without info, only
  // png is released.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (w.error.empty()) w.error = "cannot create the PNG writer";
    return false;
  }
  png_set_write_fn(png, &w, png_append, nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screens compress well with little effort; the highest levels cost several times the time.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
  }
  return "image";
}

std::optional<ImageFormat> sniff_format(std::string_view bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  // RIFF also carries other formats, such as WAV, so the tag at byte 8 has to match too.
  if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  // The lengths are spelled out because of the NUL: taken as a plain literal, MM\0* would end
  // after two characters and match whatever starts with MM. The + variants are BigTIFF.
  if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4)) ||
      starts_with(bytes, std::string_view("II+\0", 4)) || starts_with(bytes, std::string_view("MM\0+", 4))) {
    return ImageFormat::Tiff;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // No extension, or a lone dot as in `photo.`, names no format; for photo.JPG the code below
  // drops the dot and lowers the rest to jpg.
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "png") return ImageFormat::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return ImageFormat::Jpeg;
  if (ext == "gif") return ImageFormat::Gif;
  if (ext == "bmp" || ext == "dib") return ImageFormat::Bmp;
  if (ext == "webp") return ImageFormat::Webp;
  if (ext == "tif" || ext == "tiff") return ImageFormat::Tiff;
  return std::nullopt;
}

std::expected<Image, std::string> decode_image_as(std::string_view bytes, ImageFormat format, std::uint64_t max_pixels) {
  // An unknown signature gives nullopt, which differs from every format and so is refused here
  // too. The decoders rely on this check: decode_webp reads bytes 4 to 7 without another length
  // test.
  if (sniff_format(bytes) != format) {
    return std::unexpected(fmt::format("the data is not a valid {} image", format_name(format)));
  }
  switch (format) {
    case ImageFormat::Webp: return decode_webp(bytes, max_pixels);
    case ImageFormat::Tiff: return decode_tiff(bytes, max_pixels);
    default: return decode_stb(bytes, max_pixels);
  }
}

std::expected<Image, std::string> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  const auto format = sniff_format(bytes);
  if (!format) return std::unexpected(std::string("the image format could not be determined"));
  return decode_image_as(bytes, *format, max_pixels);
}

bool is_16_bit_png(std::string_view bytes) {
  if (sniff_format(bytes) != ImageFormat::Png || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  return stb_zeroed::is_16_bit(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

std::expected<DeepImage, std::string> decode_png_16(std::string_view bytes, std::uint64_t max_pixels) {
  if (!is_16_bit_png(bytes)) return std::unexpected(std::string("not a PNG of 16 bits a sample"));
  auto size = stb_size(bytes, max_pixels);
  if (!size) return std::unexpected(std::move(size.error()));
  int w = 0, h = 0, comp = 0;
  const std::unique_ptr<std::uint16_t, void (*)(void*)> pixels(
      stb_zeroed::load_16(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                          &h, &comp, 4, max_pixels),
      stb_zeroed::free_pixels);
  if (!pixels) return std::unexpected(stb_failure("undecodable image"));
  DeepImage out{.width = size->width, .height = size->height, .rgba = {}};
  // Four samples of two bytes make 8 bytes a pixel, twice what decode_image needs: 134217728 bytes
  // at the default limit.
  out.rgba.assign(pixels.get(), pixels.get() + std::size_t{out.width} * out.height * 4);
  return out;
}

std::expected<Image, std::string> load_image_file(const std::filesystem::path& path) {
  const auto format = format_from_extension(path);
  if (!format) {
    return std::unexpected(fmt::format("the file extension of {} names no supported image format", path.string()));
  }
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().detail());
  // The extension must agree with the content: a JPEG saved as shot.png is refused, not decoded as
  // what it is.
  return decode_image_as(*bytes, *format);
}

std::vector<std::uint8_t> to_rgb(const Image& image) {
  const std::size_t n = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out(n * 3);
  // The result has n × 3 bytes even if rgba is short: missing pixels stay 0, which is black, and
  // surplus bytes are ignored.
  const std::size_t have = std::min(n, image.rgba.size() / 4);
  for (std::size_t i = 0; i < have; ++i) {
    out[i * 3] = image.rgba[i * 4];
    out[i * 3 + 1] = image.rgba[i * 4 + 1];
    out[i * 3 + 2] = image.rgba[i * 4 + 2];
  }
  return out;
}

std::expected<std::string, std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the image is empty"));
  // Keeps the width × 4 bytes of a row within 31 bits and the product below under 2^62, so that it
  // cannot wrap a 64-bit size_t.
  if (width > INT32_MAX / 4 || height > INT32_MAX) return std::unexpected(std::string("the image is too large"));
  if (rgba.size() < std::size_t{width} * height * 4) return std::unexpected(std::string("too few pixel bytes"));
  std::vector<png_bytep> rows(height);
  // The rows point into rgba and nothing is copied; the cast is there because libpng takes
  // non-const pointers, though writing leaves the pixels alone. The vector stays in this frame
  // since encode_rows may be re-entered by a jump, which must not pass over a destructor.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t{y} * width * 4);
  PngWriter w;
  if (!encode_rows(w, width, height, rows.data())) return std::unexpected(std::move(w.error));
  return std::move(w.out);
}

}  // namespace velkor::imaging
