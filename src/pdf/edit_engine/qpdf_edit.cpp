// The PDF editing module (velkor-pdf-edit.so): the edits of pdf_edit.hpp on libqpdf, handed to the program
// through the table of pdf_edit_engine.hpp.

#include "pdf/pdf_edit_engine.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <stb_image.h>
#include <webp/decode.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/texts.hpp"
#include "imaging/codec.hpp"
#include "imaging/stb_zeroed.hpp"
#include "pdf/edit_engine/qpdf_load.hpp"
#include "pdf/pdf_paths.hpp"

namespace velkor::pdf::qpdf_engine {
namespace {

using detail::empty_document;
using detail::load_document;
using Fail = std::unexpected<std::string>;

enum class StreamHandling {
  Keep,          // every stream written as it was read
  CompressPlain  // streams without a filter are Flate-compressed
};

// Writes the whole document; the error is the writer's text (it names the file and the system's reason).
std::expected<void, std::string> save(QPDF& pdf, const std::filesystem::path& out, StreamHandling streams,
                                      bool minimum_1_5) {
  try {
    QPDFWriter writer(pdf, out.c_str());
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(streams == StreamHandling::CompressPlain);
    if (minimum_1_5) writer.setMinimumPDFVersion("1.5");
    writer.write();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

// The page list after every page has taken the attributes it inherits from the page tree.
std::expected<std::vector<QPDFPageObjectHelper>, std::string> whole_pages(QPDF& pdf) {
  try {
    QPDFObjectHandle root = pdf.getRoot();
    if (!root.isDictionary() || !root.getKey("/Pages").isDictionary()) return std::vector<QPDFPageObjectHelper>{};
    QPDFPageDocumentHelper pages(pdf);
    pages.pushInheritedAttributesToPage();
    return pages.getAllPages();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string range_text(std::uint32_t number, std::size_t count) {
  return velkor::render(TextCode::PdfPageOutOfRange, {std::to_string(number), std::to_string(count)});
}

// Every number is checked before any is used; 0 is out of range.
std::expected<void, std::string> check_numbers(const std::vector<std::uint32_t>& numbers, std::size_t count) {
  for (const std::uint32_t n : numbers) {
    if (n == 0 || n > count) return std::unexpected(range_text(n, count));
  }
  return {};
}

}  // namespace

PdfResult pdf_rotate(const std::string& input_path, const std::string& output_path, std::uint32_t degrees,
                     const std::optional<std::vector<std::uint32_t>>& pages) {
  if (degrees != 90 && degrees != 180 && degrees != 270) return Fail(velkor::render(TextCode::PdfRotationInvalid));
  auto input = ensure_input_file(input_path);
  if (!input) return Fail(input.error());
  auto output = ensure_output_pdf(output_path);
  if (!output) return Fail(output.error());
  auto pdf = load_document(*input);
  if (!pdf) return Fail(velkor::render(TextCode::PdfLoadFailed, {pdf.error()}));
  auto all = whole_pages(**pdf);
  if (!all) return Fail(velkor::render(TextCode::PdfLoadFailed, {all.error()}));

  std::vector<QPDFPageObjectHelper> targets;
  if (pages) {
    if (auto ok = check_numbers(*pages, all->size()); !ok) return Fail(ok.error());
    for (const std::uint32_t n : *pages) targets.push_back((*all)[n - 1]);
  } else {
    targets = *all;
  }
  if (targets.empty()) return Fail(velkor::render(TextCode::PdfNoValidPages));

  std::uint64_t turned = 0;
  for (auto& page : targets) {
    QPDFObjectHandle dict = page.getObjectHandle();
    if (!dict.isDictionary()) continue;
    // After the push above the angle a page inherited is its own; a real number counts as none.
    QPDFObjectHandle rotate = dict.getKey("/Rotate");
    const std::int64_t current = rotate.isInteger() ? rotate.getIntValue() : 0;
    const std::int64_t angle = (current + static_cast<std::int64_t>(degrees)) % 360;
    dict.replaceKey("/Rotate", QPDFObjectHandle::newInteger(angle));
    ++turned;
  }
  if (auto saved = save(**pdf, *output, StreamHandling::Keep, false); !saved) {
    return Fail(velkor::render(TextCode::PdfSaveFailed, {saved.error()}));
  }
  return PdfOutput{.output = output->string(), .degrees = degrees, .rotated_pages = turned, .total_pages = all->size()};
}

PdfResult pdf_extract_pages(const std::string& input_path, const std::vector<std::uint32_t>& pages,
                            const std::string& output_path) {
  if (pages.empty()) return Fail(velkor::render(TextCode::PdfNoPageGiven));
  auto input = ensure_input_file(input_path);
  if (!input) return Fail(input.error());
  auto output = ensure_output_pdf(output_path);
  if (!output) return Fail(output.error());
  auto source = load_document(*input);
  if (!source) return Fail(velkor::render(TextCode::PdfLoadFailed, {source.error()}));
  auto all = whole_pages(**source);
  if (!all) return Fail(velkor::render(TextCode::PdfLoadFailed, {all.error()}));
  if (auto ok = check_numbers(pages, all->size()); !ok) return Fail(ok.error());

  std::vector<std::uint32_t> chosen = pages;
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());

  // The new document has one page tree and one catalog of its own; the source's information, outline,
  // forms and names stay behind. The source lives until the save: copied streams are read from it then.
  auto out = empty_document();
  try {
    QPDFPageDocumentHelper target(*out);
    for (const std::uint32_t n : chosen) target.addPage((*all)[n - 1], false);
  } catch (const std::exception& e) {
    return Fail(velkor::render(TextCode::PdfLoadFailed, {e.what()}));
  }
  if (auto saved = save(*out, *output, StreamHandling::CompressPlain, true); !saved) {
    return Fail(velkor::render(TextCode::PdfSaveFailed, {saved.error()}));
  }
  return PdfOutput{.output = output->string(), .pages = chosen.size(), .requested = chosen.size()};
}

namespace {

// The indirect objects reachable from the trailer.
std::set<QPDFObjGen> reachable_objects(QPDF& pdf) {
  std::set<QPDFObjGen> seen;
  std::vector<QPDFObjectHandle> todo{pdf.getTrailer()};
  while (!todo.empty()) {
    QPDFObjectHandle h = std::move(todo.back());
    todo.pop_back();
    if (h.isIndirect() && !seen.insert(h.getObjGen()).second) continue;
    if (h.isArray()) {
      for (auto& item : h.getArrayAsVector()) todo.push_back(std::move(item));
    } else if (h.isDictionary()) {
      for (auto& [key, value] : h.getDictAsMap()) todo.push_back(value);
    } else if (h.isStream()) {
      todo.push_back(h.getDict());
    }
  }
  return seen;
}

// Object and cross-reference streams are containers the writer makes anew; they are no content.
bool is_container_stream(QPDFObjectHandle& h) {
  if (!h.isStream()) return false;
  QPDFObjectHandle type = h.getDict().getKey("/Type");
  return type.isName() && (type.getName() == "/ObjStm" || type.getName() == "/XRef");
}

bool has_flate_filter(QPDFObjectHandle& stream) {
  QPDFObjectHandle filter = stream.getDict().getKey("/Filter");
  if (filter.isIndirect()) return false;
  if (filter.isName()) return filter.getName() == "/FlateDecode";
  if (!filter.isArray()) return false;
  for (auto& item : filter.getArrayAsVector()) {
    if (item.isName() && item.getName() == "/FlateDecode") return true;
  }
  return false;
}

// A stream that inflates past this is kept as it was written: a small file can hold a stream of
// gigabytes (1 MB inflated to 2.3 GB), and packing it again would gain nothing worth that.
constexpr std::size_t kMaxRepackedStream = std::size_t{64} << 20;

// One zlib stream inflated in full; none when the bytes are not one or inflate past kMaxRepackedStream.
std::optional<std::string> inflate_all(const unsigned char* data, std::size_t size) {
  if (size > static_cast<std::size_t>(UINT_MAX)) return std::nullopt;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char chunk[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<unsigned char*>(chunk);
    z.avail_out = sizeof(chunk);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof(chunk) - z.avail_out);
    if (out.size() > kMaxRepackedStream) {
      rc = Z_BUF_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // the input ended inside the stream
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> deflate_best(const std::string& data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return std::nullopt;
  }
  out.resize(bound);
  return out;
}

}  // namespace

PdfResult pdf_compress(const std::string& input_path, const std::string& output_path) {
  auto input = ensure_input_file(input_path);
  if (!input) return Fail(input.error());
  auto output = ensure_output_pdf(output_path);
  if (!output) return Fail(output.error());
  auto pdf = load_document(*input);
  if (!pdf) return Fail(velkor::render(TextCode::PdfLoadFailed, {pdf.error()}));
  std::size_t page_count = 0;
  std::uint64_t removed = 0;
  std::uint64_t recompressed = 0;
  try {
    auto pages = whole_pages(**pdf);
    if (!pages) return Fail(velkor::render(TextCode::PdfLoadFailed, {pages.error()}));
    page_count = pages->size();
    // The writer writes only what the trailer reaches; what it leaves out is counted here.
    const std::set<QPDFObjGen> kept = reachable_objects(**pdf);
    for (auto& object : (*pdf)->getAllObjects()) {
      if (!kept.contains(object.getObjGen()) && !is_container_stream(object)) ++removed;
    }
    for (const QPDFObjGen& id : kept) {
      QPDFObjectHandle stream = (*pdf)->getObjectByObjGen(id);
      if (!stream.isStream() || !has_flate_filter(stream)) continue;
      std::shared_ptr<Buffer> stored;
      try {
        stored = stream.getRawStreamData();
      } catch (const std::exception&) {
        continue;
      }
      auto plain = inflate_all(stored->getBuffer(), stored->getSize());
      if (!plain) continue;
      auto packed = deflate_best(*plain);
      if (!packed || packed->size() >= stored->getSize()) continue;
      QPDFObjectHandle dict = stream.getDict();
      stream.replaceStreamData(*packed, dict.getKey("/Filter"), dict.getKey("/DecodeParms"));
      ++recompressed;
    }
  } catch (const std::exception& e) {
    return Fail(velkor::render(TextCode::PdfLoadFailed, {e.what()}));
  }
  if (auto saved = save(**pdf, *output, StreamHandling::Keep, false); !saved) {
    return Fail(velkor::render(TextCode::PdfCompressedSaveFailed, {saved.error()}));
  }
  const std::uint64_t before = file_size_or_zero(*input);
  const std::uint64_t after = file_size_or_zero(*output);
  return PdfOutput{.output = output->string(),
                   .pages = page_count,
                   .removed_objects = removed,
                   .recompressed_streams = recompressed,
                   .size_before = before,
                   .size_after = after,
                   .saved_bytes = before > after ? before - after : 0};
}

namespace {

bool is_scalar(QPDFObjectHandle& h) {
  return h.isNull() || h.isBool() || h.isInteger() || h.isReal() || h.isName() || h.isString();
}

// A page or page tree node, which only the page helpers may carry between documents: qpdf copies one
// found anywhere else as foreign pages it cannot tear down (a 55-byte file's catalog holding a /Pages under
// another name crashed as the documents were destroyed).
bool is_page_tree_node(QPDFObjectHandle& h) {
  if (!h.isDictionary() && !h.isStream()) return false;
  QPDFObjectHandle type = (h.isStream() ? h.getDict() : h).getKey("/Type");
  return type.isName() && (type.getName() == "/Pages" || type.getName() == "/Page");
}

// The last input's catalog entries (its page mode, names, forms, ...) in the new catalog; its page tree
// and outline are the new document's own.
void carry_catalog(QPDF& from, QPDF& to) {
  QPDFObjectHandle source = from.getRoot();
  QPDFObjectHandle target = to.getRoot();
  for (auto& [key, value] : source.getDictAsMap()) {
    if (key == "/Type" || key == "/Pages" || key == "/Outlines") continue;
    QPDFObjectHandle v = value;
    if (is_page_tree_node(v)) continue;
    if (v.isIndirect()) {
      target.replaceKey(key, to.copyForeignObject(v));
    } else if (is_scalar(v)) {
      target.replaceKey(key, v.shallowCopy());
    } else {
      target.replaceKey(key, to.copyForeignObject(from.makeIndirectObject(v)));
    }
  }
}

// One top-level outline item per input, "Page_N" in blue, leading to the input's first page.
void add_bookmarks(QPDF& pdf, const std::vector<QPDFObjectHandle>& first_pages) {
  QPDFObjectHandle root = pdf.getRoot();
  root.removeKey("/Outlines");
  if (first_pages.empty()) return;
  QPDFObjectHandle outlines = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  outlines.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  std::vector<QPDFObjectHandle> items;
  for (std::size_t i = 0; i < first_pages.size(); ++i) {
    QPDFObjectHandle item = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(fmt::format("Page_{}", i + 1)));
    item.replaceKey("/Parent", outlines);
    item.replaceKey("/Dest", QPDFObjectHandle::newArray({first_pages[i], QPDFObjectHandle::newName("/Fit")}));
    item.replaceKey("/C", QPDFObjectHandle::newArray({QPDFObjectHandle::newReal(0.0, 1),
                                                      QPDFObjectHandle::newReal(0.0, 1),
                                                      QPDFObjectHandle::newReal(1.0, 1)}));
    item.replaceKey("/F", QPDFObjectHandle::newInteger(0));
    if (!items.empty()) {
      item.replaceKey("/Prev", items.back());
      items.back().replaceKey("/Next", item);
    }
    items.push_back(item);
  }
  outlines.replaceKey("/First", items.front());
  outlines.replaceKey("/Last", items.back());
  outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(items.size())));
  root.replaceKey("/Outlines", outlines);
}

}  // namespace

PdfResult pdf_merge(const std::vector<std::string>& input_paths, const std::string& output_path) {
  if (input_paths.empty()) return Fail(velkor::render(TextCode::PdfNoneChosen));
  auto output = ensure_output_pdf(output_path);
  if (!output) return Fail(output.error());
  std::vector<std::filesystem::path> inputs;
  for (const auto& path : input_paths) {
    auto checked = ensure_input_file(path);
    if (!checked) return Fail(checked.error());
    inputs.push_back(std::move(*checked));
  }
  // Every input stays loaded until the save: the pages' streams are copied from them while writing.
  std::vector<std::unique_ptr<QPDF>> sources;
  for (const auto& path : inputs) {
    auto pdf = load_document(path);
    if (!pdf) return Fail(velkor::render(TextCode::PdfLoadFailedAt, {path.string(), pdf.error()}));
    sources.push_back(std::move(*pdf));
  }

  auto out = empty_document();
  std::vector<QPDFObjectHandle> first_pages;
  std::size_t page_count = 0;
  bool any_tree = false;
  try {
    QPDFPageDocumentHelper target(*out);
    for (auto& source : sources) {
      QPDFObjectHandle root = source->getRoot();
      if (!root.isDictionary() || !root.getKey("/Pages").isDictionary()) continue;
      any_tree = true;
      auto pages = whole_pages(*source);
      if (!pages) return Fail(velkor::render(TextCode::PdfPagesUnread, {pages.error()}));
      for (std::size_t i = 0; i < pages->size(); ++i) {
        target.addPage((*pages)[i], false);
        if (i == 0) first_pages.push_back(out->getAllPages().back());
      }
      page_count += pages->size();
    }
    if (!any_tree) return Fail(velkor::render(TextCode::PdfNoPagesRoot));
    carry_catalog(*sources.back(), *out);
    add_bookmarks(*out, first_pages);
  } catch (const std::exception& e) {
    return Fail(velkor::render(TextCode::PdfPagesUnread, {e.what()}));
  }
  if (auto saved = save(*out, *output, StreamHandling::CompressPlain, true); !saved) {
    return Fail(velkor::render(TextCode::PdfMergedSaveFailed, {saved.error()}));
  }
  return PdfOutput{.output = output->string(), .pages = page_count, .sources = input_paths.size()};
}

namespace {

struct ImageInput {
  std::filesystem::path path;
  std::string text;  // the path as received, for messages
  std::string bytes;
  imaging::ImageFormat format = imaging::ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::optional<imaging::ImageFormat> accepted_format(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return imaging::ImageFormat::Jpeg;
  if (ext == "png") return imaging::ImageFormat::Png;
  if (ext == "webp") return imaging::ImageFormat::Webp;
  if (ext == "bmp") return imaging::ImageFormat::Bmp;
  if (ext == "gif") return imaging::ImageFormat::Gif;
  return std::nullopt;
}

std::expected<std::string, std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(velkor::render(TextCode::PdfFileNotOpened));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(velkor::render(TextCode::FileUnread));
  return bytes;
}

// Width and height from the header, read as the format the extension names: bytes of another format fail.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> header_size(const std::string& bytes,
                                                                              imaging::ImageFormat format) {
  const auto found = imaging::sniff_format(bytes);
  if (found != format) {
    return std::unexpected(velkor::render(TextCode::PdfImageNotOfFormat, {imaging::format_name(format)}));
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(velkor::render(TextCode::PdfFileTooLarge));
  int w = 0, h = 0, comp = 0;
  if (format == imaging::ImageFormat::Webp) {
    if (WebPGetInfo(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
      return std::unexpected(std::string("WebP header is invalid"));
    }
  } else if (imaging::stb_zeroed::info(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                   &w, &h, &comp) == 0) {
    const char* reason = imaging::stb_zeroed::failure_reason();
    return std::unexpected(std::string(reason ? reason : "unreadable header"));
  }
  if (w <= 0 || h <= 0) return std::unexpected(std::string("image has no pixels"));
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

struct JpegLayout {
  int components = 0;     // of the frame; 0 when no frame header was found
  bool adobe = false;     // an Adobe APP14 marker: four components are stored inverted
};

// The colour components of a JPEG's frame, from its markers (the image codec reports three for a CMYK file,
// which it converts on decoding; the PDF keeps the bytes and must name what they hold).
JpegLayout jpeg_layout(std::string_view bytes) {
  JpegLayout layout;
  std::size_t at = 2;  // after SOI
  while (at + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[at]) != 0xFF) break;
    const auto marker = static_cast<unsigned char>(bytes[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan: no frame header before it
    const std::size_t length =
        static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    if (length < 2 || at + 2 + length > bytes.size()) break;
    const std::string_view body = bytes.substr(at + 4, length - 2);
    if (marker == 0xEE && body.starts_with("Adobe")) layout.adobe = true;
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (body.size() >= 6) layout.components = static_cast<unsigned char>(body[5]);
      break;
    }
    at += 2 + length;
  }
  return layout;
}

// The transparency of an image as its soft mask: grey samples of `bits` each, one per pixel.
QPDFObjectHandle soft_mask(QPDF& pdf, std::uint32_t width, std::uint32_t height, int bits, const std::string& samples) {
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
  QPDFObjectHandle mask = QPDFObjectHandle::newStream(&pdf);
  mask.replaceDict(dict);
  mask.replaceStreamData(samples, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  return mask;
}

// An RGB image of decoded samples (`bits` a component, most significant byte first), its transparency a soft
// mask of the same depth; the writer Flate-compresses both.
QPDFObjectHandle rgb_image(QPDF& pdf, QPDFObjectHandle dict, std::uint32_t width, std::uint32_t height, int bits,
                           const std::string& rgb, const std::optional<std::string>& alpha) {
  dict.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
  dict.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
  dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
  if (alpha) dict.replaceKey("/SMask", soft_mask(pdf, width, height, bits, *alpha));
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
  stream.replaceDict(dict);
  stream.replaceStreamData(rgb, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  return stream;
}

// A 16-bit PNG at its own depth: 16 bits a component, written most significant byte first as PDF reads
// them, and its alpha a soft mask of the same depth.
std::expected<QPDFObjectHandle, std::string> deep_image_object(QPDF& pdf, std::string_view bytes, QPDFObjectHandle dict) {
  auto decoded = imaging::decode_png_16(bytes, kMaxImagePixels);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t pixels = static_cast<std::size_t>(decoded->width) * decoded->height;
  std::string rgb(pixels * 6, '\0');
  std::string alpha(pixels * 2, '\0');
  const auto put = [](std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
  };
  bool transparent = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t c = 0; c < 3; ++c) put(rgb, i * 6 + c * 2, decoded->rgba[i * 4 + c]);
    put(alpha, i * 2, decoded->rgba[i * 4 + 3]);
    transparent = transparent || decoded->rgba[i * 4 + 3] != 0xFFFF;
  }
  return rgb_image(pdf, std::move(dict), decoded->width, decoded->height, 16, rgb,
                   transparent ? std::optional<std::string>(std::move(alpha)) : std::nullopt);
}

// The image XObject of one input: a JPEG keeps its bytes under DCTDecode, a 16-bit PNG its depth, anything
// else is decoded to 8 bits a component; the samples are left for the writer to Flate-compress, and
// transparency becomes a soft mask so the image shows as it does elsewhere.
std::expected<QPDFObjectHandle, std::string> image_object(QPDF& pdf, const ImageInput& image) {
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
  dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
  if (imaging::sniff_format(image.bytes) == imaging::ImageFormat::Jpeg) {
    int w = 0, h = 0, comp = 0;
    if (imaging::stb_zeroed::info(reinterpret_cast<const unsigned char*>(image.bytes.data()),
                              static_cast<int>(image.bytes.size()), &w, &h, &comp) == 0) {
      const char* reason = imaging::stb_zeroed::failure_reason();
      return std::unexpected(std::string(reason ? reason : "unreadable JPEG"));
    }
    const JpegLayout layout = jpeg_layout(image.bytes);
    const int components = layout.components != 0 ? layout.components : comp;
    const char* space = components == 1 ? "/DeviceGray" : components == 4 ? "/DeviceCMYK" : "/DeviceRGB";
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(space));
    if (components == 4 && layout.adobe) {
      std::vector<QPDFObjectHandle> inverted;
      for (int i = 0; i < 4; ++i) {
        inverted.push_back(QPDFObjectHandle::newInteger(1));
        inverted.push_back(QPDFObjectHandle::newInteger(0));
      }
      dict.replaceKey("/Decode", QPDFObjectHandle::newArray(inverted));
    }
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&pdf);
    stream.replaceDict(dict);
    stream.replaceStreamData(image.bytes, QPDFObjectHandle::newName("/DCTDecode"), QPDFObjectHandle::newNull());
    return stream;
  }
  if (imaging::is_16_bit_png(image.bytes)) return deep_image_object(pdf, image.bytes, dict);
  // Decoded up to the command's own pixel limit, which its checks held the image to, not the codec's
  // smaller default for pictures from outside: a page is as large as the photo the user chose.
  auto decoded = imaging::decode_image(image.bytes, kMaxImagePixels);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t pixels = static_cast<std::size_t>(decoded->width) * decoded->height;
  std::string rgb(pixels * 3, '\0');
  std::string alpha(pixels, '\0');
  bool transparent = false;
  for (std::size_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = static_cast<char>(decoded->rgba[i * 4]);
    rgb[i * 3 + 1] = static_cast<char>(decoded->rgba[i * 4 + 1]);
    rgb[i * 3 + 2] = static_cast<char>(decoded->rgba[i * 4 + 2]);
    alpha[i] = static_cast<char>(decoded->rgba[i * 4 + 3]);
    transparent = transparent || decoded->rgba[i * 4 + 3] != 255;
  }
  return rgb_image(pdf, std::move(dict), decoded->width, decoded->height, 8, rgb,
                   transparent ? std::optional<std::string>(std::move(alpha)) : std::nullopt);
}

}  // namespace

PdfResult pdf_images_to_pdf(const std::vector<std::string>& input_paths, const std::string& output_path) {
  if (input_paths.empty()) return Fail(velkor::render(TextCode::NoImageChosen));
  auto output = ensure_output_pdf(output_path);
  if (!output) return Fail(output.error());
  std::vector<ImageInput> images;
  for (const auto& text : input_paths) {
    ImageInput image{.path = std::filesystem::path(text), .text = text};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(image.path, ec)) return Fail(velkor::render(TextCode::ImageNotFound, {text}));
    const std::string ext = lower_extension(image.path);
    const auto format = accepted_format(ext);
    if (!format) return Fail(velkor::render(TextCode::ImageTypeUnsupported, {ext}));
    image.format = *format;
    auto bytes = read_bytes(image.path);
    if (!bytes) return Fail(velkor::render(TextCode::PdfImageSizeUnread, {text, bytes.error()}));
    image.bytes = std::move(*bytes);
    auto size = header_size(image.bytes, image.format);
    if (!size) return Fail(velkor::render(TextCode::PdfImageSizeUnread, {text, size.error()}));
    if (static_cast<std::uint64_t>(size->first) * size->second > kMaxImagePixels) {
      return Fail(velkor::render(TextCode::PdfImageTooManyPixels,
                                 {std::to_string(size->first), std::to_string(size->second),
                                  std::to_string(kMaxImagePixels / 10000)}));
    }
    image.width = size->first;
    image.height = size->second;
    images.push_back(std::move(image));
  }

  auto out = empty_document();
  try {
    QPDFPageDocumentHelper pages(*out);
    for (auto& image : images) {
      auto xobject = image_object(*out, image);
      if (!xobject) return Fail(velkor::render(TextCode::PdfImageNotEmbedded, {image.text, xobject.error()}));
      image.bytes.clear();
      try {
        QPDFObjectHandle placed = out->makeIndirectObject(*xobject);
        const std::string name = fmt::format("/X{}", placed.getObjectID());
        QPDFObjectHandle content = QPDFObjectHandle::newStream(
            out.get(), fmt::format("q\n{} 0 0 {} 0 0 cm\n{} Do\nQ\n", image.width, image.height, name));
        QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
        xobjects.replaceKey(name, placed);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
        QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::newArray({QPDFObjectHandle::newInteger(0),
                                                                 QPDFObjectHandle::newInteger(0),
                                                                 QPDFObjectHandle::newInteger(image.width),
                                                                 QPDFObjectHandle::newInteger(image.height)}));
        page.replaceKey("/Contents", content);
        page.replaceKey("/Resources", resources);
        pages.addPage(QPDFPageObjectHelper(out->makeIndirectObject(page)), false);
      } catch (const std::exception& e) {
        return Fail(velkor::render(TextCode::PdfImagePageNotWritten, {image.text, e.what()}));
      }
    }
  } catch (const std::exception& e) {
    return Fail(velkor::render(TextCode::PdfImagePageNotWritten, {images.front().text, e.what()}));
  }
  if (auto saved = save(*out, *output, StreamHandling::CompressPlain, true); !saved) {
    return Fail(velkor::render(TextCode::PdfSaveFailed, {saved.error()}));
  }
  return PdfOutput{.output = output->string(), .pages = images.size(), .sources = input_paths.size()};
}

std::expected<std::size_t, std::string> page_count(const std::filesystem::path& path) {
  auto pdf = load_document(path);
  if (!pdf) return std::unexpected(std::move(pdf.error()));
  try {
    return (*pdf)->getAllPages().size();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace velkor::pdf::qpdf_engine

extern "C" __attribute__((visibility("default"))) const velkor::pdf::PdfEditEngine* velkor_pdf_edit_engine() {
  using namespace velkor::pdf;
  static const PdfEditEngine table{.version = kPdfEditEngineVersion,
                                   .shapes = pdf_edit_engine_shapes(),
                                   .rotate = &qpdf_engine::pdf_rotate,
                                   .extract_pages = &qpdf_engine::pdf_extract_pages,
                                   .compress = &qpdf_engine::pdf_compress,
                                   .merge = &qpdf_engine::pdf_merge,
                                   .images_to_pdf = &qpdf_engine::pdf_images_to_pdf,
                                   .page_count = &qpdf_engine::page_count};
  return &table;
}
