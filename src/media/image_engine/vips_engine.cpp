// The image module (velkor-image-engine.so): the image commands' work on libvips, handed to the program
// through the table of image_engine.hpp.

#include "core/texts.hpp"
#include "media/image_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "imaging/codec.hpp"
#include "media/file_checks.hpp"
#include "utils/ascii.hpp"

namespace velkor::media {

namespace fs = std::filesystem;
using vips::VImage;

namespace {


// Called from ensure_input_image, which each command runs on an input before it touches libvips; a
// new command that skips that check has to call this itself. The once flag matters because
// handlers may run on several threads at the same time.
void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("velkor") != 0) return;
    // Files are read afresh on every call: a cached load would answer the old pixels of a path that was
    // written since.
    vips_cache_set_max(0);
  });
}

// The exception's text comes from libvips' error buffer, whose messages end in a line break; "bad
// header\n" becomes "bad header", so the text can sit inside a longer message.
std::string vips_text(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Some loaders only warn and leave the error buffer empty.
  return text.empty() ? render(TextCode::MediaImageUndecodable) : text;
}

// The format name put into answers. Both .jpg and .jpeg files come out as "jpeg", since the two
// extensions share one kind.
std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpeg";
    case ImageKind::Gif: return "gif";
    case ImageKind::Webp: return "webp";
    case ImageKind::Bmp: return "bmp";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so the compiler
  // can warn when a new kind is added and not named here.
  return "png";
}

// Takes the whole file into memory, unaltered because of the binary mode; an empty file gives an
// empty string, not an error. Used for BMP, whose codec wants the bytes and not a path.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Four bytes, lowest first: 28 00 00 00 (hex) gives 40. Each byte passes through unsigned char
// because a plain char may be signed, and FF would then spread ones over the upper bits. The
// caller guarantees that at + 3 lies inside the view.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Width and height from a BMP file's header (the core and the info headers).
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> bmp_header_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()).message());
  // 26 bytes reach just far enough: the file header takes 14, the size of the next header 4, and
  // width and height end at byte 25 in the longer form. A shorter file is refused below, so the
  // fixed offsets stay in range.
  std::string head(26, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.gcount() < 26 || head[0] != 'B' || head[1] != 'M') return std::unexpected(std::string("not a BMP file"));
  const std::uint32_t header = le32(head, 14);
  // The core header keeps width and height as unsigned 16-bit numbers at 18 and 20, where the
  // longer headers hold 32-bit ones at 18 and 22; its size field, 12, tells the two layouts apart.
  if (header == 12) {
    const auto w = static_cast<std::uint64_t>(static_cast<unsigned char>(head[18]) | static_cast<unsigned char>(head[19]) << 8);
    const auto h = static_cast<std::uint64_t>(static_cast<unsigned char>(head[20]) | static_cast<unsigned char>(head[21]) << 8);
    return std::pair{w, h};
  }
  if (header < 40) return std::unexpected(std::string("unsupported BMP header"));
  const auto w = static_cast<std::int32_t>(le32(head, 18));
  const auto h = static_cast<std::int32_t>(le32(head, 22));
  // A negative height is legal and means that the rows are stored top-down, so only zero is
  // refused. The magnitude is taken in 64 bits because the lowest 32-bit value has no positive
  // counterpart in 32 bits.
  if (w <= 0 || h == 0) return std::unexpected(std::string("bad BMP size"));
  return std::pair{static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(std::llabs(static_cast<long long>(h)))};
}

// libvips by default decodes a truncated or corrupt file into an image with black gaps and only warns; a
// picture that does not decode is a failure here.
constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_ERROR;
// Rows decoded at a time when a picture is read in the calling thread.
constexpr int kDecodeStrip = 64;

// The extension's own loader, header only (libvips reads pixels when they are asked for).
VImage open_lazy(const std::string& path, ImageKind kind, VipsAccess access = VIPS_ACCESS_RANDOM) {
  // Sequential access is a promise to read the rows once from top to bottom, as decode_here does.
  // The random default suits callers that want just the header. The libvips call consumes the
  // option set, so it can serve one loader call and no second.
  auto options = VImage::option()->set("access", access)->set("fail_on", kFailOn);
  switch (kind) {
    case ImageKind::Png: return VImage::pngload(path.c_str(), options);
    case ImageKind::Jpeg: return VImage::jpegload(path.c_str(), options);
    case ImageKind::Gif: return VImage::gifload(path.c_str(), options);
    case ImageKind::Webp: return VImage::webpload(path.c_str(), options);
    case ImageKind::Bmp: break;
  }
  // Callers branch on BMP before they come here. Throwing VError means that one which does not
  // still ends in the same catch blocks as a failed load.
  throw vips::VError("BMP is read by the image codec");
}

// The pixels of a lazily opened picture, read top to bottom in this thread into an image in memory. When
// libvips decodes on its worker threads, a reader failing part-way (a cut-off PNG) sometimes reaches the
// caller only as a warning, and the picture comes out with black rows; read here, the failure is the
// caller's every time.
VImage decode_here(const VImage& lazy) {
  const int w = lazy.width();
  const int h = lazy.height();
  // Bytes in one packed row: width × bands × bytes per sample. A 100-pixel row of 8-bit RGB takes
  // 300, and the same row in 16 bits takes 600.
  const auto row = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(lazy.get_image()));
  const std::size_t total = row * static_cast<std::size_t>(h);
  // Holds the block while rows are decoded, so an exception out of the loop frees it. It has to
  // come from GLib's allocator because libvips frees it with g_free once it owns it.
  std::unique_ptr<void, decltype(&g_free)> pixels(g_try_malloc(total), &g_free);
  if (!pixels) throw vips::VError("out of memory");
  auto* out = static_cast<unsigned char*>(pixels.get());
  vips::VRegion region = lazy.region();
  // The order is part of the contract with a sequential loader, which cannot go back. A height of
  // 150 is read as strips of 64, 64 and 22 rows.
  for (int y = 0; y < h; y += kDecodeStrip) {
    const int n = std::min(kDecodeStrip, h - y);
    // Decodes the strip in this thread and throws VError when the loader fails; decode turns that
    // into its error answer.
    region.prepare(0, y, w, n);
    // Copied row by row because the distance between two rows in a region can be larger than the
    // packed row the output uses.
    for (int r = 0; r < n; ++r) std::memcpy(out + static_cast<std::size_t>(y + r) * row, region.addr(0, y + r), row);
  }
  // Ownership of the block passes to the image here, which is why the pointer is released and not
  // just read.
  VImage image = VImage::new_from_memory_steal(pixels.release(), total, w, h, lazy.bands(), lazy.format());
  // An image made from bare memory knows nothing of its colour space or resolution. Without the
  // interpretation, for_jpeg and to_srgb8 would choose the wrong conversion.
  return image.copy(VImage::option()
                        ->set("interpretation", lazy.interpretation())
                        ->set("xres", lazy.xres())
                        ->set("yres", lazy.yres()));
}

// The whole image in memory, decoded by the extension's decoder.
std::expected<VImage, std::string> decode(const std::string& path) {
  // The fallback is not reached by the commands, since ensure_input_image has already refused an
  // extension that names no kind.
  const auto kind = extension_kind(lower_extension(path)).value_or(ImageKind::Png);
  if (kind == ImageKind::Bmp) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // Up to the commands' own pixel limit, which the input checks held the file to, not the codec's smaller
    // default for pictures from outside.
    auto image = imaging::decode_image_as(*bytes, imaging::ImageFormat::Bmp, kMaxImagePixels);
    if (!image) return std::unexpected(image.error());
    try {
      // new_from_memory merely points at the codec's buffer, which dies with this function;
      // copy_memory gives the answer pixels of its own. The codec's output is taken as four 8-bit
      // bands, and the sRGB tag lets later steps recognise it as such.
      return VImage::new_from_memory(image->rgba.data(), image->rgba.size(), static_cast<int>(image->width),
                                     static_cast<int>(image->height), 4, VIPS_FORMAT_UCHAR)
          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
          .copy_memory();
    } catch (const vips::VError& e) {
      return std::unexpected(vips_text(e));
    }
  }
  try {
    return decode_here(open_lazy(path, kind, VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError& e) {
    return std::unexpected(vips_text(e));
  }
}

// Lanczos3 to exactly w × h, alpha premultiplied so transparent pixels do not bleed into the edges.
VImage resize_exact(const VImage& in, std::uint32_t w, std::uint32_t h) {
  // An image that already has the size is handed back untouched, so it is neither blurred by a
  // resampling pass nor converted to premultiplied form and back.
  if (static_cast<std::uint32_t>(in.width()) == w && static_cast<std::uint32_t>(in.height()) == h) return in;
  // One factor per axis, because rounding in the target size can make them differ slightly: 1000 ×
  // 333 to 500 × 167 gives 0.5 and about 0.5015.
  const double hs = static_cast<double>(w) / in.width();
  const double vs = static_cast<double>(h) / in.height();
  auto options = VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3);
  VImage out;
  if (in.has_alpha()) {
    // Premultiplying turns the samples into floats, so the original format is noted first and
    // restored at the end; an 8-bit picture stays 8-bit.
    const auto format = in.format();
    out = in.premultiply().resize(hs, options).unpremultiply().cast(format);
  } else {
    out = in.resize(hs, options);
  }
  // The resampler rounds the scaled size itself and may land a pixel away from the request. Embed
  // crops or extends to the exact size, repeating the edge pixels so that no black line appears.
  // Callers report w × h as the result's size and rely on this.
  if (out.width() != static_cast<int>(w) || out.height() != static_cast<int>(h)) {
    out = out.embed(0, 0, static_cast<int>(w), static_cast<int>(h), VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

// What decode_fitted answers: the finished pixels, the size of the picture before fitting and the
// size after it. The image is already in memory, so it no longer depends on the input file.
struct Fitted {
  VImage image;
  std::uint32_t source_w = 0, source_h = 0;
  std::uint32_t w = 0, h = 0;
};

// The image fitted into the box, read at its new size straight from the file where the file allows it
// (libvips then shrinks while decoding a JPEG, which is what makes large photos fast).
std::expected<Fitted, std::string> decode_fitted(const std::string& path, std::uint32_t box_w, std::uint32_t box_h) {
  const auto kind = extension_kind(lower_extension(path)).value_or(ImageKind::Png);
  try {
    Fitted out;
    // The size is needed before it is known whether anything shrinks, and the header is enough for
    // that; BMP has its own header reader because open_lazy does not take it.
    if (kind != ImageKind::Bmp) {
      VImage header = open_lazy(path, kind);
      out.source_w = static_cast<std::uint32_t>(header.width());
      out.source_h = static_cast<std::uint32_t>(header.height());
    } else {
      auto size = bmp_header_size(path);
      if (!size) return std::unexpected(size.error());
      out.source_w = static_cast<std::uint32_t>(size->first);
      out.source_h = static_cast<std::uint32_t>(size->second);
    }
    // A 4000 × 3000 photo in an 800 × 800 box becomes 800 × 600; a 640 × 480 one keeps its size
    // and takes the whole-decode path below.
    std::tie(out.w, out.h) = fit_box(out.source_w, out.source_h, box_w, box_h);
    // Only a JPEG is read at its reduced size (libvips shrinks it while decoding, which is what makes large
    // photos fast); other pictures are decoded whole and then resampled.
    if ((out.w == out.source_w && out.h == out.source_h) || kind != ImageKind::Jpeg) {
      auto whole = decode(path);
      if (!whole) return std::unexpected(whole.error());
      // The header and the decoded pixels agree for every sound file; a decoder that disagrees decides.
      out.source_w = static_cast<std::uint32_t>(whole->width());
      // The fit is computed again from the decoded size, so the reported sizes and the pixels
      // agree even where the header said something else.
      out.source_h = static_cast<std::uint32_t>(whole->height());
      std::tie(out.w, out.h) = fit_box(out.source_w, out.source_h, box_w, box_h);
      // libvips builds a pipeline and computes pixels on demand; copy_memory runs it here, inside
      // the try, so a failure is reported as a failure to read the input and not later while the
      // output is being written.
      out.image = resize_exact(*whole, out.w, out.h).copy_memory();
      return out;
    }
    // fit_box has already applied the aspect, so the size is forced and libvips does not fit a
    // second time. Rotation is off because the header's width and height are those before any
    // orientation tag is applied; turning the picture would swap the sides and stretch it into the
    // wrong box.
    VImage thumb = VImage::thumbnail(path.c_str(), static_cast<int>(out.w),
                                     VImage::option()
                                         ->set("height", static_cast<int>(out.h))
                                         ->set("size", VIPS_SIZE_FORCE)
                                         ->set("no_rotate", true)
                                         ->set("fail_on", kFailOn));
    // Also completes the decoding before save_image opens the output, which may be the very file
    // being read.
    out.image = resize_exact(thumb, out.w, out.h).copy_memory();
    return out;
  } catch (const vips::VError& e) {
    return std::unexpected(vips_text(e));
  }
}

// 8-bit colour or grey without alpha, as JPEG takes it.
VImage for_jpeg(VImage image) {
  // Alpha is the last band, so keeping the first bands - 1 drops it: RGBA becomes RGB, grey with
  // alpha becomes grey. Nothing is blended, so a transparent pixel shows whatever colour is stored
  // beneath it.
  if (image.has_alpha()) image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (image.format() != VIPS_FORMAT_UCHAR) {
    // The 16-bit spaces are converted and not cast, because a cast clips: a mid-tone of 32768
    // would become 255, where the conversion scales it to about 128.
    const auto interpretation = image.interpretation();
    if (interpretation == VIPS_INTERPRETATION_RGB16) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    else if (interpretation == VIPS_INTERPRETATION_GREY16) image = image.colourspace(VIPS_INTERPRETATION_B_W);
    else image = image.cast(VIPS_FORMAT_UCHAR);
  }
  return image;
}

// 8-bit sRGB with or without alpha, as the BMP writer and the stitch canvas take it.
VImage to_srgb8(VImage image) {
  // The band count is tested as well, so that grey data is expanded to three colour bands; an
  // alpha band survives the conversion, which leaves grey with alpha at four.
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.bands() < 3) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// An uncompressed BMP: 24-bit BGR, or 32-bit BGRA when the image has alpha; rows bottom-up.
std::string encode_bmp(const VImage& source) {
  VImage image = to_srgb8(source);
  // Four bands in sRGB mean colour plus alpha. Any other count above three is cut to the first
  // three, so the pixel loop can rely on exactly 3 or 4 bytes per pixel.
  const bool alpha = image.bands() == 4;
  if (!alpha && image.bands() != 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  const int bands = alpha ? 4 : 3;
  const auto w = static_cast<std::uint32_t>(image.width());
  const auto h = static_cast<std::uint32_t>(image.height());
  std::size_t size = 0;
  // Returns a packed copy without padding between rows, allocated by GLib and owned by the caller,
  // hence the g_free deleter.
  void* raw = image.write_to_memory(&size);
  std::unique_ptr<void, decltype(&g_free)> pixels(raw, &g_free);
  // BMP rows are padded to a multiple of four bytes. Five 24-bit pixels take 15 bytes, (15 + 3)
  // with the low two bits cleared is 16, so one zero byte follows each row; 32-bit rows need none.
  const std::uint32_t row = (w * static_cast<std::uint32_t>(bands) + 3) & ~3u;
  const std::uint32_t data_size = row * h;
  std::string out;
  // The header is written byte by byte, lowest first, so the file comes out the same whatever the
  // machine's byte order and no struct padding can slip in.
  auto put16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
  auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  out += "BM";
  // File size, then the offset of the pixels: 14 bytes of file header and 40 of info header make
  // 54. A 24-bit picture of 5 × 2 has 2 × 16 = 32 bytes of rows and a total of 86.
  put32(54 + data_size); put32(0); put32(54);
  put32(40); put32(w); put32(h); put16(1); put16(static_cast<std::uint16_t>(bands * 8)); put32(0); put32(data_size);
  put32(2835); put32(2835); put32(0); put32(0);
  const auto* px = static_cast<const unsigned char*>(pixels.get());
  // The positive height in the header says the last row comes first. The test happens before the
  // decrement, so y runs from h - 1 to 0 and the unsigned counter is not used after it wraps.
  for (std::uint32_t y = h; y-- > 0;) {
    const unsigned char* line = px + static_cast<std::size_t>(y) * w * bands;
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned char* p = line + static_cast<std::size_t>(x) * bands;
      // libvips holds red, green, blue; the file wants blue, green, red, with alpha staying last.
      out += static_cast<char>(p[2]); out += static_cast<char>(p[1]); out += static_cast<char>(p[0]);
      if (alpha) out += static_cast<char>(p[3]);
    }
    out.append(row - w * static_cast<std::uint32_t>(bands), '\0');
  }
  return out;
}

// Encodes into memory in the format the path's extension names, writes the bytes and answers the
// file's size. The quality counts for JPEG alone; the other formats are written without it.
std::expected<std::uint64_t, std::string> save_image(const VImage& image, const std::string& path, std::uint8_t quality) {
  const auto format = output_format(path);
  if (!format) return std::unexpected(render(TextCode::MediaImageExtensionSix));
  // Opening empties an existing file, and a command's output may be its own input. The image
  // passed in must therefore already be in memory, as decode and decode_fitted leave it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(render(TextCode::MediaImageOutputNotMade, {std::error_code(errno, std::system_category()).message()}));
  std::string bytes;
  std::string failed;
  try {
    // Filled by libvips for the four formats it encodes. It stays null for BMP, and the test after
    // the switch then leaves the bytes from encode_bmp alone.
    void* buffer = nullptr;
    std::size_t length = 0;
    switch (*format) {
      case ImageKind::Jpeg: {
        // The encoder takes 1 to 100 while the argument can hold 0 to 255: 0 becomes 1 and 200
        // becomes 100.
        const int q = std::max(1, std::min<int>(quality, 100));
        for_jpeg(image).write_to_buffer(".jpg", &buffer, &length, VImage::option()->set("Q", q)->set("strip", true));
        break;
      }
      case ImageKind::Png:
        // PNG is lossless, so the strongest compression and the trial of all row filters cost time
        // and not picture quality.
        image.write_to_buffer(".png", &buffer, &length,
                              VImage::option()->set("compression", 9)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)->set("strip", true));
        break;
      case ImageKind::Webp:
        image.write_to_buffer(".webp", &buffer, &length, VImage::option()->set("lossless", true)->set("strip", true));
        break;
      case ImageKind::Gif:
        image.write_to_buffer(".gif", &buffer, &length, VImage::option()->set("strip", true));
        break;
      case ImageKind::Bmp:
        bytes = encode_bmp(image);
        break;
    }
    if (buffer != nullptr) {
      bytes.assign(static_cast<const char*>(buffer), length);
      // The buffer belongs to the caller once libvips has returned it, and its bytes have just
      // been copied.
      g_free(buffer);
    }
  } catch (const vips::VError& e) {
    // Kept and not returned at once, so that the descriptor is closed in one place before the
    // format-specific message is chosen.
    failed = vips_text(e);
  }
  if (!failed.empty()) {
    ::close(fd);
    if (*format == ImageKind::Jpeg) return std::unexpected(render(TextCode::MediaImageJpegNotEncoded, {failed}));
    if (*format == ImageKind::Png) return std::unexpected(render(TextCode::MediaImagePngNotEncoded, {failed}));
    return std::unexpected(render(TextCode::MediaImageNotEncoded, {failed}));
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    // A write may take fewer bytes than offered, so the offset advances by what was accepted. With
    // full writes, 20000 bytes go out as 8192, 8192 and 3616.
    const auto n = ::write(fd, bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 8192));
    // A signal interrupted the call before anything was written; the same piece is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close can overwrite errno, and the message must name the write's
      // failure.
      const int saved = errno;
      ::close(fd);
      return std::unexpected(render(TextCode::MediaImageNotEncoded, {std::error_code(saved, std::system_category()).message()}));
    }
    off += static_cast<std::size_t>(n);
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the size is that of the file just written
  // even if the name has since come to mean another one.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  const int saved = errno;
  ::close(fd);
  if (!stat_ok) return std::unexpected(render(TextCode::MediaImageOutputSizeUnread, {std::error_code(saved, std::system_category()).message()}));
  return static_cast<std::uint64_t>(st.st_size);
}

// Names the file because stitch and batch take several inputs, and the error alone would not tell
// which one failed.
std::string open_error_message(const std::string& path, const std::string& error) {
  return render(TextCode::MediaImageOpenFailedAt, {path, error});
}

// A form in which two spellings of one file compare equal: relative parts, dots and links are
// resolved. The weak variant is needed because a batch's outputs usually do not exist yet; it
// resolves the part that does and normalises the rest. If that fails, the comparison rests on the
// text of the absolute path.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p).lexically_normal() : out;
}

// The outputs of a batch, refused before anything is written when two inputs would share one output or an
// output would overwrite one of the inputs.
std::expected<std::vector<std::string>, std::string> batch_outputs(const std::vector<std::string>& inputs,
                                                                   const std::string& dir,
                                                                   std::optional<std::string_view> target_ext) {
  std::vector<std::string> outputs;
  std::set<fs::path> seen;
  std::set<fs::path> input_set;
  // Gathered completely before the second loop, so an output is also checked against inputs that
  // come later in the list.
  for (const auto& input : inputs) input_set.insert(comparable(input));
  for (const auto& input : inputs) {
    const std::string output = (fs::path(dir) / batch_output_name(input, target_ext)).string();
    const auto key = comparable(output);
    // a/x.png and b/x.png both lead to x-out.png in the output folder, and the second would
    // replace the first. The same input listed twice is refused here too.
    if (!seen.insert(key).second) return std::unexpected(render(TextCode::MediaImageOutputsCollide, {output}));
    // Happens when, for example, a.png is converted to png into the folder it lies in. The order
    // of outputs follows the inputs, which run_batch relies on when it pairs them by index.
    if (input_set.contains(key)) return std::unexpected(render(TextCode::MediaImageOutputOverwritesInput, {output}));
    outputs.push_back(output);
  }
  return outputs;
}

}  // namespace

// The gate in front of decoding. It goes from cheap to costly: existence, extension, file size,
// then the header's dimensions; no pixels are decoded. The decoders after it count on a known
// extension and a bounded size.
std::expected<std::string, std::string> ensure_input_image(const std::string& path) {
  init_vips();
  std::error_code ec;
  // Links are followed, so a link to a picture passes while a folder does not. The error code
  // overload answers false where the other would throw.
  if (!fs::is_regular_file(path, ec)) return std::unexpected(render(TextCode::ImageNotFound, {path}));
  const std::string ext = lower_extension(path);
  const auto kind = extension_kind(ext);
  if (!kind) return std::unexpected(render(TextCode::ImageTypeUnsupported, {ext}));
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(render(TextCode::MediaImageInfoUnread, {ec.message()}));
  // The limit itself is still accepted: 314572800 bytes pass and one more is refused.
  if (size > kMaxImageBytes) return std::unexpected(render(TextCode::MediaImageTooLarge));
  std::uint64_t w = 0, h = 0;
  if (*kind == ImageKind::Bmp) {
    auto dims = bmp_header_size(path);
    if (!dims) return std::unexpected(render(TextCode::MediaImageSizeUnread, {dims.error()}));
    std::tie(w, h) = *dims;
  } else {
    try {
      VImage header = open_lazy(path, *kind);
      w = static_cast<std::uint64_t>(header.width());
      h = static_cast<std::uint64_t>(header.height());
    } catch (const vips::VError& e) {
      return std::unexpected(render(TextCode::MediaImageSizeUnread, {vips_text(e)}));
    }
  }
  // Multiplied in 64 bits, where even the largest BMP dimensions, about 2^31 each, fit. 10000 ×
  // 5000 is exactly the limit and passes; 10000 × 5001 is refused.
  if (w * h > kMaxImagePixels) {
    return std::unexpected(render(TextCode::MediaImageTooManyPixels, {std::to_string(w), std::to_string(h)}));
  }
  return path;
}

// Decodes the whole picture although the header would give the size, so a damaged file is answered
// with an error and not with plausible facts.
std::expected<ImageInfo, std::string> image_info(const ImageInfoArgs& args) {
  auto ok = ensure_input_image(args.path);
  if (!ok) return std::unexpected(ok.error());
  auto image = decode(args.path);
  if (!image) return std::unexpected(render(TextCode::MediaImageOpenFailed, {image.error()}));
  const auto kind = output_format(args.path);
  return ImageInfo{.path = args.path,
                   .width = static_cast<std::uint32_t>(image->width()),
                   .height = static_cast<std::uint32_t>(image->height()),
                   .size_bytes = size_or_zero(args.path),
                   .format = kind ? std::string(kind_name(*kind)) : std::string("unknown")};
}

// Numbers, input and output extension are checked before the folder is made, so a request refused
// for one of these leaves no new folder behind.
ImageAnswer image_resize(const ImageResizeArgs& args) {
  if (args.width == 0 || args.height == 0) return std::unexpected(render(TextCode::MediaImageSizeNotPositive));
  if (auto ok = ensure_input_image(args.inputPath); !ok) return std::unexpected(ok.error());
  if (!output_format(args.outputPath)) return std::unexpected(render(TextCode::MediaImageExtensionFive));
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  auto fitted = decode_fitted(args.inputPath, args.width, args.height);
  if (!fitted) return std::unexpected(render(TextCode::MediaImageOpenFailed, {fitted.error()}));
  // An extension change between input and output also changes the format, since save_image goes by
  // the output path.
  auto size = save_image(fitted->image, args.outputPath, kWriteQuality);
  if (!size) return std::unexpected(size.error());
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .source_width = fitted->source_w,
                     .source_height = fitted->source_h,
                     .width = fitted->w,
                     .height = fitted->h,
                     .size_after = *size};
}

ImageAnswer image_compress(const ImageCompressArgs& args) {
  if (auto ok = ensure_input_image(args.inputPath); !ok) return std::unexpected(ok.error());
  if (!output_format(args.outputPath)) return std::unexpected(render(TextCode::MediaImageExtensionSix));
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  // An absent limit does not constrain its side; a limit of 0 acts as 1.
  const std::uint32_t box_w = args.maxWidth ? std::max<std::uint32_t>(*args.maxWidth, 1) : UINT32_MAX;
  // Passed to fit_box, which does not enlarge, the largest value leaves that side free; with both
  // limits absent the picture keeps its size and is merely encoded again.
  const std::uint32_t box_h = args.maxHeight ? std::max<std::uint32_t>(*args.maxHeight, 1) : UINT32_MAX;
  auto fitted = decode_fitted(args.inputPath, box_w, box_h);
  if (!fitted) return std::unexpected(render(TextCode::MediaImageOpenFailed, {fitted.error()}));
  // Taken before saving, because the output may be the input's path and the old size would then be
  // gone.
  const auto size_before = size_or_zero(args.inputPath);
  auto size = save_image(fitted->image, args.outputPath, args.quality.value_or(kCompressQuality));
  if (!size) return std::unexpected(size.error());
  // The saving does not go below zero: 500000 bytes down to 180000 report 320000, while growth
  // from 100000 to 120000 reports 0. The unsigned subtraction would wrap without that test.
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .width = fitted->w,
                     .height = fitted->h,
                     .size_before = size_before,
                     .size_after = *size,
                     .saved_bytes = size_before > *size ? size_before - *size : 0};
}

ImageAnswer image_convert(const ImageConvertArgs& args) {
  if (auto ok = ensure_input_image(args.inputPath); !ok) return std::unexpected(ok.error());
  const auto format = output_format(args.outputPath);
  if (!format) return std::unexpected(render(TextCode::MediaImageExtensionFive));
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  // The picture keeps its size here; it is decoded whole and encoded again in the format of the
  // output path.
  auto image = decode(args.inputPath);
  if (!image) return std::unexpected(render(TextCode::MediaImageOpenFailed, {image.error()}));
  auto size = save_image(*image, args.outputPath, kWriteQuality);
  if (!size) return std::unexpected(size.error());
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .width = static_cast<std::uint32_t>(image->width()),
                     .height = static_cast<std::uint32_t>(image->height()),
                     .format = std::string(kind_name(*format)),
                     .size_after = *size};
}

// Pictures are set side by side or one below the other, scaled to share the side across that
// direction. Sizes are worked out for the whole row before any drawing, so a canvas over the limit
// is refused without being allocated.
ImageAnswer image_stitch(const ImageStitchArgs& args) {
  if (args.inputPaths.empty()) return std::unexpected(render(TextCode::NoImageChosen));
  const std::string direction = args.direction.value_or("horizontal");
  if (direction != "horizontal" && direction != "vertical") {
    return std::unexpected(render(TextCode::MediaImageDirectionInvalid));
  }
  const bool horizontal = direction == "horizontal";
  if (!output_format(args.outputPath)) return std::unexpected(render(TextCode::MediaImageExtensionSix));
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  std::vector<VImage> images;
  // The decoded pictures are held in memory together until the end, since the common side is not
  // known before the last one is read.
  for (const auto& input : args.inputPaths) {
    if (auto ok = ensure_input_image(input); !ok) return std::unexpected(ok.error());
    auto image = decode(input);
    if (!image) return std::unexpected(open_error_message(input, image.error()));
    images.push_back(std::move(*image));
  }
  std::uint64_t common = 0;
  // The largest height in a row, or the largest width in a column, so no picture is shrunk;
  // smaller ones are enlarged to it.
  for (const auto& image : images) common = std::max<std::uint64_t>(common, static_cast<std::uint64_t>(horizontal ? image.height() : image.width()));
  // Sizes of the placed images and the canvas, summed in 64 bits and capped before anything is drawn.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::uint64_t along = 0;
  for (const auto& image : images) {
    const auto w = static_cast<std::uint64_t>(image.width());
    const auto h = static_cast<std::uint64_t>(image.height());
    std::uint64_t other = horizontal ? w : h;
    if ((horizontal ? h : w) != common) {
      // The free side grows by the same factor. Beside an 800 × 600 picture, a 400 × 300 one has
      // common / h = 2 and becomes 800 × 600, which makes the canvas 1600 × 600.
      const double scaled = std::round(static_cast<double>(horizontal ? w : h) * (static_cast<double>(common) / (horizontal ? h : w)));
      // The upper bound keeps the value within the 32 bits it is stored in below; the lower one
      // keeps a very thin picture at least one pixel wide.
      other = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::min(scaled, 4294967295.0)));
    }
    along += other;
    // Tested after each picture. The sum before an addition is within the pixel limit and one
    // addend is below 2^32, so the 64-bit product cannot overflow. Passing also means both canvas
    // sides fit an int.
    if (along * common > kMaxImagePixels) {
      return std::unexpected(render(TextCode::MediaImageStitchTooManyPixels));
    }
    sizes.emplace_back(static_cast<std::uint32_t>(horizontal ? other : common), static_cast<std::uint32_t>(horizontal ? common : other));
  }
  const auto canvas_w = static_cast<int>(horizontal ? along : common);
  const auto canvas_h = static_cast<int>(horizontal ? common : along);
  VImage canvas;
  try {
    // Four zero bands are transparent black. The cast and the sRGB tag give the canvas the same
    // form as the pictures placed on it.
    canvas = VImage::black(canvas_w, canvas_h, VImage::option()->set("bands", 4))
                 .cast(VIPS_FORMAT_UCHAR)
                 .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    int offset = 0;
    for (std::size_t i = 0; i < images.size(); ++i) {
      VImage rgba = to_srgb8(images[i]);
      // A picture without alpha gets a fully opaque one, so its band count matches the canvas.
      if (rgba.bands() == 3) rgba = rgba.bandjoin_const({255});
      rgba = resize_exact(rgba, sizes[i].first, sizes[i].second);
      // Over a fully transparent canvas, source-over leaves each drawn pixel as it is, so placing the
      // pixels is the composite.
      canvas = canvas.insert(rgba, horizontal ? offset : 0, horizontal ? 0 : offset);
      // Advances by the placed size and not the source size; with the sums above, the last picture
      // ends exactly at the canvas edge.
      offset += static_cast<int>(horizontal ? sizes[i].first : sizes[i].second);
    }
    // Runs the chain of conversions, resizes and inserts at once, so its errors are caught here
    // and save_image gets finished pixels.
    canvas = canvas.copy_memory();
  } catch (const vips::VError& e) {
    return std::unexpected(render(TextCode::MediaImageNotEncoded, {vips_text(e)}));
  }
  auto size = save_image(canvas, args.outputPath, kWriteQuality);
  if (!size) return std::unexpected(size.error());
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .width = static_cast<std::uint32_t>(canvas_w),
                     .height = static_cast<std::uint32_t>(canvas_h),
                     .direction = direction,
                     .sources = args.inputPaths.size(),
                     .size_after = *size};
}

namespace {

using BatchEntry = std::expected<MediaBatchItem, std::string>;

// The frame every batch shares: inputs one after another in order, the first failure ends the batch.
template <typename Work>
BatchAnswer run_batch(const std::vector<std::string>& inputs, const std::string& dir,
                      std::optional<std::string_view> target_ext, Work work) {
  std::error_code ec;
  // A file in the folder's place gets a message of its own before the attempt to create the
  // folder.
  if (fs::is_regular_file(dir, ec)) return std::unexpected(render(TextCode::MediaOutputIsFile));
  auto made = ensure_output_folder(dir);
  if (!made) return std::unexpected(made.error());
  // By now the folder exists, so comparable can resolve links in its path when outputs are held
  // against inputs.
  auto outputs = batch_outputs(inputs, dir, target_ext);
  if (!outputs) return std::unexpected(outputs.error());
  MediaBatch batch{.output_dir = dir,
                   .created_dir = *made,
                   .format = target_ext ? std::optional<std::string>(*target_ext) : std::nullopt};
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Checked just before its own turn, so a bad third input is found after two outputs have been
    // written. Those files stay on disk, though the answer is the error alone.
    if (auto ok = ensure_input_image(inputs[i]); !ok) return std::unexpected(ok.error());
    auto entry = work(inputs[i], (*outputs)[i]);
    if (!entry) return std::unexpected(entry.error());
    batch.results.push_back(std::move(*entry));
  }
  batch.count = batch.results.size();
  return batch;
}

}  // namespace

BatchAnswer image_compress_batch(const CompressBatchArgs& args) {
  if (args.inputPaths.empty()) return std::unexpected(render(TextCode::NoImageChosen));
  const std::uint32_t box_w = args.maxWidth ? std::max<std::uint32_t>(*args.maxWidth, 1) : UINT32_MAX;
  const std::uint32_t box_h = args.maxHeight ? std::max<std::uint32_t>(*args.maxHeight, 1) : UINT32_MAX;
  // The defaults are settled once, outside the work function, so one set of limits and one quality
  // apply to the whole batch.
  const std::uint8_t quality = args.quality.value_or(kCompressQuality);
  return run_batch(args.inputPaths, args.outputDir, std::nullopt,
                   [&](const std::string& input, const std::string& output) -> BatchEntry {
                     auto fitted = decode_fitted(input, box_w, box_h);
                     if (!fitted) return std::unexpected(open_error_message(input, fitted.error()));
                     // Read after decoding and before saving, and used for the same floor at zero
                     // as in image_compress.
                     const auto before = size_or_zero(input);
                     auto size = save_image(fitted->image, output, quality);
                     if (!size) return std::unexpected(size.error());
                     return MediaBatchItem{.input = input,
                                           .output = output,
                                           .saved_bytes = before > *size ? before - *size : 0,
                                           .size_after = *size};
                   });
}

BatchAnswer image_resize_batch(const ResizeBatchArgs& args) {
  if (args.inputPaths.empty()) return std::unexpected(render(TextCode::NoImageChosen));
  // Tested here and not in the work function, so a zero size is refused before run_batch makes the
  // folder.
  if (args.width == 0 || args.height == 0) return std::unexpected(render(TextCode::MediaImageSizeNotPositive));
  return run_batch(args.inputPaths, args.outputDir, std::nullopt,
                   [&](const std::string& input, const std::string& output) -> BatchEntry {
                     auto fitted = decode_fitted(input, args.width, args.height);
                     if (!fitted) return std::unexpected(open_error_message(input, fitted.error()));
                     auto size = save_image(fitted->image, output, kWriteQuality);
                     if (!size) return std::unexpected(size.error());
                     return MediaBatchItem{
                         .input = input, .output = output, .width = fitted->w, .height = fitted->h, .size_after = *size};
                   });
}

BatchAnswer image_convert_batch(const ConvertBatchArgs& args) {
  if (args.inputPaths.empty()) return std::unexpected(render(TextCode::NoImageChosen));
  // Lower-cased because extension_kind expects it: "PNG" is accepted as "png". run_batch gets a
  // view of this string, which is sound because it finishes before the function returns.
  const std::string format = ascii::lower(args.format);
  if (!extension_kind(format)) return std::unexpected(render(TextCode::MediaImageTargetFormatInvalid));
  return run_batch(args.inputPaths, args.outputDir, std::string_view(format),
                   [&](const std::string& input, const std::string& output) -> BatchEntry {
                     auto image = decode(input);
                     if (!image) return std::unexpected(open_error_message(input, image.error()));
                     // The output name already carries the target extension, and save_image picks
                     // the encoder from it.
                     auto size = save_image(*image, output, kWriteQuality);
                     if (!size) return std::unexpected(size.error());
                     return MediaBatchItem{.input = input,
                                           .output = output,
                                           .width = static_cast<std::uint32_t>(image->width()),
                                           .height = static_cast<std::uint32_t>(image->height()),
                                           .size_after = *size};
                   });
}

}  // namespace velkor::media

// The C linkage keeps the name unmangled, so it can be looked up as the entry named in
// kImageModule; the two spellings have to change together. The visibility attribute exports it
// even when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const velkor::media::ImageEngine* velkor_image_engine() {
  using namespace velkor::media;
  // Static, so the pointer stays valid as long as the module is loaded, and the caller does not
  // free it. Version and shapes come from the shared header, for comparison with what the program
  // was built with.
  static const ImageEngine table{.version = kImageEngineVersion,
                                 .shapes = image_engine_shapes(),
                                 .ensure_input_image = &ensure_input_image,
                                 .info = &image_info,
                                 .resize = &image_resize,
                                 .compress = &image_compress,
                                 .convert = &image_convert,
                                 .stitch = &image_stitch,
                                 .compress_batch = &image_compress_batch,
                                 .resize_batch = &image_resize_batch,
                                 .convert_batch = &image_convert_batch};
  return &table;
}
