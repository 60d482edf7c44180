/*
 * Answers the dictionary editor's commands: decoded arguments go in, and either an answer record
 * or a rendered error text comes out. Picture commands load the file to RGB and hand it, with the
 * text colour, to binarizing, segmenting or template search; glyphs travel to and from the editor
 * as hexadecimal packed rows. Dictionary names pass through one name rule before they become
 * paths, and removal, deletion and glyph capture hold the dictionary's lock while they change its
 * file. Both ways of reading text pool template hits, drop overlapping ones and join the rest from
 * left to right. The registration functions at the end bind the handlers to their command names
 * and ask for the dictionary folder anew at each call.
 */
#include "dict_ocr/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "dict_ocr/answer_fields.hpp"
#include "dict_ocr/binarize.hpp"
#include "dict_ocr/matcher.hpp"
#include "dict_ocr/segment.hpp"
#include "dict_ocr/store.hpp"
#include "imaging/codec.hpp"
#include "session/media.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::dict_ocr {

namespace fs = std::filesystem;

namespace {

// An unset variable and one that is not valid UTF-8 look the same to the caller, so both take the
// caller's fallback.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A glyph of the editor is never larger than a picture the codec decodes.
constexpr std::uint64_t kMaxSegmentPixels = imaging::kMaxDecodePixels;
// read_image_base64 answers at most this much.
constexpr std::uint64_t kMaxBase64ImageBytes = 52'428'800;

// Two lowercase digits per byte, high half first: 0xA5 becomes "a5". unpack_packed_hex reads the
// digits in the same order, so a glyph sent to the editor comes back with the same bits.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Follows links and does not ask what kind of entry it finds. Every stat failure counts as absent,
// a refused permission as much as a missing file.
bool metadata_readable(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// ---- argument records ------------------------------------------------------------------------------------

#define VELKOR_COLOR_FIELDS                          \
  std::uint8_t r = 0, g = 0, b = 0, dr = 0, dg = 0, db = 0; \
  ColorSpec color() const { return ColorSpec{r, g, b, dr, dg, db}; }

// Pairs the six colour fields that VELKOR_COLOR_FIELDS puts into a record with their argument
// names. A record that uses the macro adds this tuple to its own kArgs; a colour field added to
// the macro has to be added here too, or it keeps its default whatever the caller sends.
template <typename S>
constexpr auto color_args() {
  return std::tuple{command_arg("r", &S::r),   command_arg("g", &S::g),   command_arg("b", &S::b),
                    command_arg("dr", &S::dr), command_arg("dg", &S::dg), command_arg("db", &S::db)};
}

struct DictNameArgs {
  // The field stands before kArgs because a static member's initializer sees only the members
  // declared above it. The argument records that follow keep the same order.
  std::string dictName;
  static constexpr auto kArgs = std::tuple{command_arg("dictName", &DictNameArgs::dictName)};
};
struct RemoveCharArgs {
  std::string dictName;
  // Sent as "char", which is a keyword in C++ and cannot name a field.
  std::string character;
  static constexpr auto kArgs =
      std::tuple{command_arg("dictName", &RemoveCharArgs::dictName), command_arg("char", &RemoveCharArgs::character)};
};
struct SaveTempArgs {
  std::string imageB64;
  static constexpr auto kArgs = std::tuple{command_arg("imageB64", &SaveTempArgs::imageB64)};
};
struct ImagePathArgs {
  std::string imagePath;
  static constexpr auto kArgs = std::tuple{command_arg("imagePath", &ImagePathArgs::imagePath)};
};
struct ColorArgs {
  std::string imagePath;
  VELKOR_COLOR_FIELDS
  static constexpr auto kArgs =
      std::tuple_cat(std::tuple{command_arg("imagePath", &ColorArgs::imagePath)}, color_args<ColorArgs>());
};
struct GapArgs {
  // Empty values stay distinct from a given 0 here; the handlers choose the defaults.
  // segment_params fills in all four, while recognition reads wordGap and takes 0 to mean "measure
  // it".
  std::optional<std::uint32_t> minColGap, minRowGap, wordGap, lineHeight;
};
template <typename S>
constexpr auto gap_args() {
  return std::tuple{command_arg("minColGap", &S::minColGap), command_arg("minRowGap", &S::minRowGap),
                    command_arg("wordGap", &S::wordGap), command_arg("lineHeight", &S::lineHeight)};
}
struct ExtractArgs : GapArgs {
  std::string imagePath;
  VELKOR_COLOR_FIELDS
  static constexpr auto kArgs =
      std::tuple_cat(std::tuple{command_arg("imagePath", &ExtractArgs::imagePath)}, color_args<ExtractArgs>(),
                     gap_args<ExtractArgs>());
};
struct IdentifyArgs {
  std::string dictName;
  std::vector<MatchSegmentParam> segments;
  static constexpr auto kArgs =
      std::tuple{command_arg("dictName", &IdentifyArgs::dictName), command_arg("segments", &IdentifyArgs::segments)};
};
struct SaveCharArgs {
  std::string imagePath, dictName, character;
  // The glyph's rectangle in picture pixels. It may reach past the picture or be empty;
  // dict_ocr_save_char clamps it.
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  VELKOR_COLOR_FIELDS
  static constexpr auto kArgs = std::tuple_cat(
      std::tuple{command_arg("imagePath", &SaveCharArgs::imagePath), command_arg("dictName", &SaveCharArgs::dictName),
                 command_arg("char", &SaveCharArgs::character), command_arg("x", &SaveCharArgs::x),
                 command_arg("y", &SaveCharArgs::y), command_arg("width", &SaveCharArgs::width),
                 command_arg("height", &SaveCharArgs::height)},
      color_args<SaveCharArgs>());
};
struct RecognizeArgs : GapArgs {
  std::string imagePath, dictName;
  VELKOR_COLOR_FIELDS
  std::optional<float> sim;
  std::optional<std::string> word;
  static constexpr auto kArgs = std::tuple_cat(
      std::tuple{command_arg("imagePath", &RecognizeArgs::imagePath),
                 command_arg("dictName", &RecognizeArgs::dictName)},
      color_args<RecognizeArgs>(), gap_args<RecognizeArgs>(),
      std::tuple{command_arg("sim", &RecognizeArgs::sim), command_arg("word", &RecognizeArgs::word)});
};

#undef VELKOR_COLOR_FIELDS

template <typename T>
using Answer = std::expected<T, std::string>;

// ---- dictionary management --------------------------------------------------------------------------------

Answer<std::vector<std::string>> dict_list(const fs::path& dir) {
  // A folder that cannot be read is an error here, whereas dict_ocr_list_dicts has no failure of
  // its own and answers whatever list_all_dicts gives.
  auto names = list_dicts(dir);
  if (!names) return std::unexpected(render(TextCode::DictFolderUnread, {names.error().detail()}));
  return std::move(*names);
}

Answer<std::vector<DictSummary>> dict_ocr_list_dicts(const fs::path& dir) {
  std::vector<DictSummary> out;
  for (const auto& [name, path] : list_all_dicts(dir)) {
    // Both stay 0 when the file cannot be measured, for instance because it vanished after the
    // listing; the dictionary is still listed.
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      // Whole seconds since 1970; an earlier time is answered as 0.
      modified = st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0;
    }
    out.push_back(DictSummary{name, size, modified});
  }
  return out;
}

Answer<DictContents> dict_load(const fs::path& dir, const DictNameArgs& a) {
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  auto store = DictStore::load(*path);
  if (!store) return std::unexpected(render(TextCode::DictNotLoaded, {store.error().detail()}));
  DictContents out{store->name(), {}, 0};
  // One text may own several templates, and each becomes an entry of its own. The count is
  // therefore of templates, not of distinct texts: two shapes of "a" and one of "b" give 3.
  for (const auto& [text, list] : store->templates()) {
    for (const auto& t : list) out.entries.push_back(DictEntry{text, t.width, t.height, hex_of(t.data)});
  }
  out.count = out.entries.size();
  return out;
}

Answer<CharRemoved> dict_remove_char(const fs::path& dir, const RemoveCharArgs& a) {
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  // Without this check a removal from an unknown dictionary would be told as a loading failure
  // instead of as a missing dictionary.
  if (!metadata_readable(*path)) return std::unexpected(render(TextCode::DictMissing, {a.dictName}));
  // Taken before the load and held until the function returns. If the file were read first, a
  // capture saved in between would be overwritten by this older copy.
  const auto lock = lock_dict(*path);
  auto store = DictStore::load(*path);
  if (!store) return std::unexpected(render(TextCode::DictNotLoaded, {store.error().detail()}));
  // The answer does not depend on whether the dictionary held the text: once the save succeeds,
  // removal is reported either way.
  store->remove(a.character);
  if (auto saved = store->save(); !saved) return std::unexpected(render(TextCode::DictNotSaved, {saved.error().detail()}));
  return CharRemoved{true, a.character};
}

Answer<DictDeleted> dict_delete(const fs::path& dir, const DictNameArgs& a) {
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  // A dictionary that is already absent counts as deleted, so repeating the command succeeds.
  if (metadata_readable(*path)) {
    const auto lock = lock_dict(*path);
    if (::unlink(path->c_str()) != 0) return std::unexpected(render(TextCode::DictNotDeleted, {os_error(errno)}));
  }
  return DictDeleted{true};
}

// ---- editor pictures and segments -------------------------------------------------------------------------

// The editor's folder in the temporary directory, the user's own: a link, a non-folder or another user's
// folder of that name is refused rather than written into.
std::expected<fs::path, std::string> editor_temp_dir() {
  // An unset, empty or non-UTF-8 TMPDIR falls back to /tmp.
  const auto tmp = utf8_env("TMPDIR");
  const fs::path dir = fs::path(tmp && !tmp->empty() ? *tmp : std::string("/tmp")) / "velkor_dict";
  std::error_code ec;
  // The error is not looked at here: if the parent could not be made, the mkdir below fails and
  // reports it.
  fs::create_directories(dir.parent_path(), ec);
  // An entry that already exists is let through to the checks below, which decide whether it may
  // be used. The mode keeps a new folder closed to other users from the start.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  struct stat st{};
  // lstat describes the entry itself. With stat a link would be described by its target, and the
  // link check below could never be true.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link; refused", dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder; refused", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user; refused", dir.string()));
  }
  // Any permission for group or others is taken away from a folder that already existed: 0755 &
  // 077 is 055, so the mode is set to 0700, while a folder at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return dir;
}

Answer<TempImage> save_temp_image(const SaveTempArgs& a) {
  // Decoded before the folder is touched, so malformed text leaves nothing on the disk.
  auto bytes = session::decode_base64(a.imageB64);
  if (!bytes) return std::unexpected(render(TextCode::DictBase64Invalid, {bytes.error()}));
  auto dir = editor_temp_dir();
  if (!dir) return std::unexpected(render(TextCode::DictTempImageNotSaved, {dir.error()}));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Milliseconds since 1970, used only to name the file; a clock set before 1970 gives 0 rather
  // than a negative number in the name.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // Created exclusively, never through a link: a second call in the same millisecond takes the next suffix.
  for (int n = 0; n < 1000; ++n) {
    const fs::path file = *dir / (n == 0 ? fmt::format("render_{}.png", ms) : fmt::format("render_{}_{}.png", ms, n));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a taken name moves on to the next suffix; any other failure would repeat for every
      // name and ends the call at once.
      if (errno == EEXIST) continue;
      return std::unexpected(render(TextCode::DictTempImageNotSaved, {os_error(errno)}));
    }
    const int err = write_all(fd, *bytes);
    // Closed even after a failed write, so the descriptor does not leak. A failing close counts as
    // a failed save because some file systems report a write error only then, and the incomplete
    // file is removed.
    const int closed = ::close(fd);
    if (err != 0 || closed != 0) {
      ::unlink(file.c_str());
      return std::unexpected(render(TextCode::DictTempImageNotSaved, {os_error(err != 0 ? err : errno)}));
    }
    // The path goes out as JSON text, so bytes that are not valid UTF-8 are replaced first.
    return TempImage{sanitize_utf8(file.string())};
  }
  // Reached only when all 1000 names of this millisecond are taken.
  return std::unexpected(render(TextCode::DictTempImageTooMany));
}

Answer<ImageBase64> read_image_base64(const ImagePathArgs& a) {
  const fs::path path(a.imagePath);
  std::string ext = path.extension().string();
  // "Photo.PNG" gives ".PNG", then "PNG", then "png" for the table below. A missing extension or
  // one that is not UTF-8 ends up empty, matches no entry and is refused like any other type.
  if (!ext.empty()) ext.erase(0, 1);
  if (!is_valid_utf8(ext)) ext.clear();
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The picture types read, each with the type it is answered as: the composer sends the picture to the
  // model as a data URL of that type, and a model service refuses a GIF or WebP declared as PNG. An icon,
  // which no model service takes, stays a PNG to the pages, which show it by its content.
  using Type = std::pair<std::string_view, std::string_view>;
  static constexpr Type kTypes[] = {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"bmp", "image/bmp"},
                                    {"gif", "image/gif"}, {"ico", "image/png"},  {"jpeg", "image/jpeg"},
                                    {"webp", "image/webp"}};
  const auto* type = std::ranges::find(kTypes, std::string_view(ext), &Type::first);
  if (type == std::end(kTypes)) return std::unexpected(render(TextCode::DictOnlyImages, {a.imagePath}));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(render(TextCode::ImageUnread, {os_error(errno)}));
  // Measured before reading, so an oversized file is never brought into memory. The limit, 50 MiB,
  // is on the file's own bytes; the base64 text answered is about a third longer.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxBase64ImageBytes) return std::unexpected(render(TextCode::DictImageTooLarge));
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(render(TextCode::ImageUnread, {bytes.error().detail()}));
  // The file may have grown since it was measured.
  if (bytes->size() > kMaxBase64ImageBytes) return std::unexpected(render(TextCode::DictImageTooLarge));
  return ImageBase64{session::encode_base64(*bytes), std::string(type->second)};
}

SegmentParams segment_params(const GapArgs& a) {
  // Defaults for gaps the caller left out: 2 between columns, 2 between rows, 4 between words, and
  // 0 for the line height. A given 0 is passed on as it is, since only an empty value is replaced.
  return SegmentParams{a.minColGap.value_or(2), a.minRowGap.value_or(2), a.wordGap.value_or(4),
                       a.lineHeight.value_or(0)};
}

Answer<Extraction> dict_ocr_extract(const ExtractArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  const auto bin = binarize(pic->rgb, pic->width, pic->height, a.color());
  Extraction out{pic->width, pic->height, {}, 0};
  // Each glyph's one-byte pixels are packed to bits before they become text: a row 10 pixels wide
  // takes 2 bytes, so 4 digits. dict_ocr_identify_segments takes the same form back together with
  // the glyph's width and height.
  for (const auto& s : segment(bin, pic->width, pic->height, segment_params(a))) {
    out.segments.push_back(Segment{s.x, s.y, s.width, s.height, hex_of(pack_bits(s.data, s.width))});
  }
  out.count = out.segments.size();
  return out;
}

Answer<SegmentMatches> dict_ocr_identify_segments(const fs::path& dir, const IdentifyArgs& a) {
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  SegmentMatches out;
  // A dictionary that does not exist yet is no error here: the editor gets an empty list of
  // matches, unlike recognition and removal, which report it as missing.
  if (!metadata_readable(*path)) return out;
  auto store = load_dict(*path);
  if (!store) return std::unexpected(render(TextCode::DictNotLoaded, {store.error().detail()}));
  const auto templates = store->all_templates();
  // With no templates or no glyphs the answer has no entries at all, not one empty entry per
  // glyph.
  if (templates.empty() || a.segments.empty()) return out;
  for (const auto& s : a.segments) {
    // The caller states the size freely and unpack_packed_hex allocates width × height bytes from
    // it, so the limit has to come first. The product is taken in 64 bits: 65536 × 65536 would
    // wrap to 0 in 32 bits and pass.
    if (std::uint64_t{s.width} * s.height > kMaxSegmentPixels) {
      return std::unexpected(render(TextCode::DictGlyphTooLarge, {fmt::format("{}", s.index), fmt::format("{}", s.width),
                                                                 fmt::format("{}", s.height)}));
    }
    auto data = unpack_packed_hex(s.data_hex, s.width, s.height);
    // One malformed glyph fails the whole command; matches already found for earlier glyphs are
    // not answered.
    if (!data) return std::unexpected(data.error());
    const CharSegment glyph{std::move(*data), s.x, s.y, s.width, s.height};
    const auto found = match_char(glyph, templates);
    // A glyph without a match still gets an entry, with an empty text and similarity 0, so each
    // glyph sent has an answer under its own index.
    if (found.empty()) {
      out.matches.push_back(SegmentMatch{s.index, "", Json(0)});
    } else {
      out.matches.push_back(SegmentMatch{s.index, found.front().character, Json(static_cast<double>(found.front().sim))});
    }
  }
  return out;
}

// ---- glyph capture and analysis ---------------------------------------------------------------------------

Answer<RegionAnalysis> dict_ocr_analyze(const ImagePathArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  // The whole picture is the region: no rectangle is taken, so the editor has to pass a picture
  // already cut to the text of interest.
  const auto colors = analyze_region(pic->rgb);
  const auto& fg = colors.text;
  const auto& bg = colors.background;
  return RegionAnalysis{TextColorAnswer{fg.to_hex(), fg.r, fg.g, fg.b, fg.dr, fg.dg, fg.db},
                        ColorAnswer{bg.to_hex(), bg.r, bg.g, bg.b}, colors.text_count, colors.background_count};
}

Answer<CharSaved> dict_ocr_save_char(const fs::path& dir, const SaveCharArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  const std::uint32_t W = pic->width, H = pic->height;
  const auto bin = binarize(pic->rgb, W, H, a.color());
  // The corner is pulled inside the picture first, then the size is cut to what remains. In a
  // picture 100 wide, x 150 with width 20 becomes x 99 with width 1.
  const std::uint32_t x0 = std::min(a.x, W - 1), y0 = std::min(a.y, H - 1);
  std::uint32_t w = std::min(a.width, W - x0), h = std::min(a.height, H - y0);
  // An empty rectangle becomes one pixel, because pack_bits yields nothing for a width of 0.
  if (w == 0) w = 1;
  if (h == 0) h = 1;
  // A template keeps its size in one byte each way; a larger glyph would be stored with a size that
  // disagrees with its bits.
  if (w > 255 || h > 255) return std::unexpected(render(TextCode::DictGlyphOverLimit, {fmt::format("{}", w), fmt::format("{}", h)}));
  // Starts as background; a row that would run past the end of the binarized data is skipped below
  // and stays so.
  std::vector<std::uint8_t> glyph(std::size_t{w} * h, 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    const std::size_t from = (std::size_t{y0} + r) * W + x0;
    if (from + w > bin.size()) continue;
    std::copy_n(bin.begin() + std::ptrdiff_t(from), w, glyph.begin() + std::ptrdiff_t(std::size_t{r} * w));
  }
  // The narrowing to one byte loses nothing because sizes over 255 were refused above. The bits
  // are packed with the clamped width, which must be the width stored beside them.
  CharTemplate tmpl{a.character, static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h), pack_bits(glyph, w), {}};
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  // Load, change and save under the dictionary's lock: two captures into one dictionary both land.
  const auto lock = lock_dict(*path);
  std::optional<DictStore> store;
  // The first capture under a new name creates the dictionary. One that exists but cannot be
  // loaded is an error instead, since starting an empty store would overwrite its templates on
  // saving.
  if (metadata_readable(*path)) {
    auto loaded = DictStore::load(*path);
    if (!loaded) return std::unexpected(render(TextCode::DictNotLoaded, {loaded.error().detail()}));
    store.emplace(std::move(*loaded));
  } else {
    store.emplace(a.dictName, path->parent_path());
  }
  store->add(a.character, {std::move(tmpl)});
  if (auto saved = store->save(); !saved) return std::unexpected(render(TextCode::DictNotSaved, {saved.error().detail()}));
  // The size answered is the clamped one, which can be smaller than the rectangle asked for.
  return CharSaved{true, a.character, w, h};
}

// ---- preview and gaps -------------------------------------------------------------------------------------

Answer<BinarizePreview> dict_ocr_binarize_preview(const ColorArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  const auto preview = binarize_preview(pic->rgb, pic->width, pic->height, a.color());
  // The encoder is handed the picture's size together with this buffer and needs four bytes for
  // each pixel, so a short buffer is turned away before it.
  if (preview.size() < std::size_t{pic->width} * pic->height * 4) return std::unexpected(render(TextCode::DictRgbaNotMade));
  auto png = imaging::encode_png_rgba(pic->width, pic->height, preview);
  if (!png) return std::unexpected(render(TextCode::DictPngNotEncoded, {png.error()}));
  return BinarizePreview{pic->width, pic->height, session::encode_base64(*png),
                         static_cast<std::uint32_t>(pic->width * pic->height)};
}

Answer<GapAnswer> dict_ocr_auto_gaps(const ColorArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  // Gaps are measured on the ink of the given text colour, so the same picture can answer other
  // gaps for another colour.
  const auto bin = binarize(pic->rgb, pic->width, pic->height, a.color());
  const auto gaps = auto_detect_gaps(bin, pic->width, pic->height);
  return GapAnswer{gaps.col_gap, gaps.row_gap, gaps.word_gap};
}

// ---- recognition ------------------------------------------------------------------------------------------

struct Hit {
  std::string text;
  // Top left corner in picture pixels; x + width and y + height give the edges used for the box
  // around a word. Signed, so that the distance between two hits can be negative.
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  float sim = 0;
};

void collect_hits(const FrameSearch& frame, std::span<const CharTemplate> templates, float threshold,
                  std::vector<Hit>& hits) {
  // Appends the hits of all templates to one list without comparing them. Several templates may
  // claim the same place; suppress_overlaps settles that afterwards.
  for (const auto& t : templates) {
    for (const auto& r : frame.search(t, threshold)) {
      hits.push_back(Hit{t.character, static_cast<std::int32_t>(r.x), static_cast<std::int32_t>(r.y), r.width,
                         r.height, r.sim});
    }
  }
}

// Best first, dropping hits that stand on a kept one; then left to right.
std::vector<Hit> suppress_overlaps(std::vector<Hit> hits, bool vertical_too) {
  // Going from the best similarity down means a hit can only be dropped in favour of one at least
  // as good. The sort is stable, so equal hits keep the order of their templates and the earlier
  // template wins.
  std::ranges::stable_sort(hits, [](const Hit& a, const Hit& b) { return a.sim > b.sim; });
  std::vector<Hit> kept;
  for (auto& h : hits) {
    const bool overlaps = std::ranges::any_of(kept, [&](const Hit& k) {
      // Two hits clash when their left edges lie closer than a quarter of their summed widths,
      // half the average width. For two glyphs 8 wide that is (8 + 8) / 4 = 4: a distance of 3
      // clashes, 4 does not. The same rule holds for the top edges and heights.
      const bool near_x = std::llabs(std::int64_t{h.x} - k.x) < std::int64_t{(k.width + h.width) / 4};
      const bool near_y = std::llabs(std::int64_t{h.y} - k.y) < std::int64_t{(k.height + h.height) / 4};
      // Without vertical_too the x distance alone decides, so the picture is treated as a single
      // line of text. With it, glyphs standing one above the other are both kept.
      return near_x && (!vertical_too || near_y);
    });
    if (!overlaps) kept.push_back(std::move(h));
  }
  // Reading order is by x alone; at equal x the better hit comes first, as the earlier sort left
  // it.
  std::ranges::stable_sort(kept, [](const Hit& a, const Hit& b) { return a.x < b.x; });
  return kept;
}

std::string joined_text(const std::vector<Hit>& hits) {
  std::string out;
  for (const auto& h : hits) out += h.text;
  return out;
}

float mean_sim(std::span<const Hit> hits) {
  // Needs at least one hit, or the division below is by zero. Automatic matching calls it only
  // after finding text, and recognition only with a group as long as a word that is not empty.
  float sum = 0;
  for (const auto& h : hits) sum += h.sim;
  return sum / static_cast<float>(hits.size());
}

void tell_progress(const MatchProgress& progress, std::string_view type, std::size_t current, std::size_t total,
                   std::string_view dict_name) {
  // Progress is optional: an empty function would throw when called.
  if (!progress) return;
  progress(Json{{"type", type}, {"current", current}, {"total", total}, {"dict_name", dict_name}});
}

Answer<AutoMatch> dict_ocr_auto_match(const fs::path& dir, const ColorArgs& a, const MatchProgress& progress) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  const auto dicts = list_all_dicts(dir);
  // Returning here, or above for an unreadable picture, sends no progress at all, so a listener
  // must not wait for "done" after an error.
  if (dicts.empty()) return std::unexpected(render(TextCode::DictNoneSaved));
  const auto total = dicts.size();
  // Built once from the picture and shared by all dictionaries, since picture and colour do not
  // change between them.
  const FrameSearch frame(pic->rgb, pic->width, pic->height, a.color());
  std::vector<std::pair<float, AutoMatch>> candidates;
  std::size_t current = 0;
  for (const auto& [name, path] : dicts) {
    // Told before loading, so dictionaries skipped below still move the count on and it reaches
    // the total.
    tell_progress(progress, "progress", ++current, total, name);
    auto store = DictStore::load(path);
    // One unreadable dictionary does not spoil the comparison; it is passed over like an empty
    // one.
    if (!store) continue;
    const auto templates = store->all_templates();
    if (templates.empty()) continue;
    std::vector<Hit> hits;
    // The threshold is fixed at 1.0 because the command's arguments carry no similarity;
    // dict_ocr_recognize is the one that takes it from the caller.
    collect_hits(frame, templates, 1.0f, hits);
    const auto kept = suppress_overlaps(std::move(hits), false);
    const auto text = joined_text(kept);
    // A dictionary that read nothing is no candidate. Leaving here also keeps mean_sim from
    // getting an empty list.
    if (text.empty()) continue;
    const float avg = mean_sim(kept);
    tell_progress(progress, "matched", current, total, name);
    candidates.emplace_back(avg, AutoMatch{.matched = true,
                                           .dict_name = name,
                                           .text = text,
                                           .avg_sim = static_cast<double>(avg),
                                           .total_dicts = total,
                                           .match_count = kept.size()});
  }
  // No match is an ordinary answer, not an error. dicts_tried is the number listed, including
  // dictionaries skipped as unreadable or empty.
  if (candidates.empty()) {
    tell_progress(progress, "done", total, total, "");
    return AutoMatch{.matched = false, .text = "", .dicts_tried = total, .total_dicts = total};
  }
  // The highest mean similarity wins, not the longest text or the most hits. Equal means keep the
  // listing order, so the first listed dictionary is answered.
  std::ranges::stable_sort(candidates, [](const auto& l, const auto& r) { return l.first > r.first; });
  tell_progress(progress, "done", total, total, candidates.front().second.dict_name.value_or(""));
  return candidates.front().second;
}

// Sets an empty list of matches rather than leaving the field unset. It also answers a search for
// a word when no template fits it, so that case comes back in the form of plain recognition.
Recognition empty_recognition() { return Recognition{.matches = std::vector<CharHit>{}}; }

Answer<Recognition> dict_ocr_recognize(const fs::path& dir, const RecognizeArgs& a) {
  auto pic = load_image_rgb(a.imagePath);
  if (!pic) return std::unexpected(pic.error());
  const float threshold = a.sim.value_or(1.0f);
  auto path = resolve_dict_path(dir, a.dictName);
  if (!path) return std::unexpected(path.error());
  if (!metadata_readable(*path)) return std::unexpected(render(TextCode::DictMissing, {a.dictName}));
  auto store = DictStore::load(*path);
  if (!store) return std::unexpected(render(TextCode::DictNotLoadedBare));
  const auto templates = store->all_templates();
  if (templates.empty()) return empty_recognition();
  // An absent word and an empty one mean the same: read everything with all templates.
  const std::string word = a.word.value_or("");
  std::vector<std::string> letters;
  // Splits by character, not by byte, since a letter may take several bytes in UTF-8: "a中" is 4
  // bytes long but gives 2 letters. Repeated letters stay repeated, as the search below compares
  // position by position.
  for (std::size_t i = 0; i < word.size();) {
    const auto c = decode_char_at(word, i);
    letters.push_back(word.substr(i, c.length));
    i += c.length;
  }
  std::vector<CharTemplate> chosen;
  // For a word, only templates whose text is exactly one character and occurs in the word take
  // part. A template for a longer text such as "ab" is left out, because it could never equal a
  // single letter below.
  for (const auto& t : templates) {
    if (word.empty()) {
      chosen.push_back(t);
    } else if (!t.character.empty() && decode_char_at(t.character, 0).length == t.character.size() &&
               std::ranges::find(letters, t.character) != letters.end()) {
      chosen.push_back(t);
    }
  }
  if (chosen.empty()) return empty_recognition();
  const FrameSearch frame(pic->rgb, pic->width, pic->height, a.color());
  std::vector<Hit> hits;
  collect_hits(frame, chosen, threshold, hits);
  const auto kept = suppress_overlaps(std::move(hits), true);
  const auto text = joined_text(kept);
  // Without a word the kept hits themselves are the answer; everything below looks for the word in
  // them.
  if (word.empty()) {
    std::vector<CharHit> matches;
    for (const auto& h : kept) matches.push_back(CharHit{h.text, static_cast<double>(h.sim), h.x, h.y, h.width, h.height});
    return Recognition{.text = text, .matches = std::move(matches)};
  }
  std::uint32_t widest = 0;
  // Taken over all templates of the dictionary, not only the chosen ones, so the permitted step
  // does not depend on which word is searched.
  for (const auto& t : templates) widest = std::max<std::uint32_t>(widest, t.width);
  std::int64_t word_gap = a.wordGap.value_or(0);
  // A missing wordGap and a 0 both mean the gap is measured from the picture; only then is the
  // picture binarized here.
  if (word_gap == 0) {
    const auto bin = binarize(pic->rgb, pic->width, pic->height, a.color());
    word_gap = auto_detect_gaps(bin, pic->width, pic->height).word_gap;
  }
  // Held in 64 bits, so a huge wordGap only widens the step instead of wrapping.
  const std::int64_t step_limit = word_gap + widest;
  const std::size_t n = letters.size();
  std::vector<WordHit> word_matches;
  // Slides a window of n hits over the row. The bound is written as a sum because kept.size() - n
  // would wrap around when there are fewer hits than letters.
  for (std::size_t s = 0; s + n <= kept.size();) {
    bool forms = true;
    for (std::size_t k = 0; k < n && forms; ++k) {
      forms = kept[s + k].text == letters[k];
      if (forms && k > 0) {
        // The step is measured between left edges, so it has to cover a glyph as well as the gap.
        // With a gap of 4 and a widest glyph of 12 the limit is 16: going from x 10 to 26
        // continues the word, 27 breaks it. A step of 0, two glyphs at the same x, breaks it too.
        const std::int64_t step = std::int64_t{kept[s + k].x} - kept[s + k - 1].x;
        forms = step > 0 && step <= step_limit;
      }
    }
    if (!forms) {
      // After a failure the next try starts one hit further, as the word may begin inside the
      // window just refused. After a find the search jumps over the whole group, so finds never
      // share a hit: "aa" in "aaa" is found once.
      ++s;
      continue;
    }
    const std::span<const Hit> group(kept.data() + s, n);
    // The extremes start inside out so that the first hit replaces all four; the result is the
    // smallest box around every letter of the group.
    std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& h : group) {
      x0 = std::min<std::int64_t>(x0, h.x);
      y0 = std::min<std::int64_t>(y0, h.y);
      x1 = std::max<std::int64_t>(x1, std::int64_t{h.x} + h.width);
      y1 = std::max<std::int64_t>(y1, std::int64_t{h.y} + h.height);
    }
    word_matches.push_back(WordHit{word, static_cast<double>(mean_sim(group)), x0, y0, x1 - x0, y1 - y0, n});
    s += n;
  }
  // Read before the next line moves the list away. The text answered there joins all kept hits, so
  // it is present even when the word was not found.
  const std::uint64_t count = word_matches.size();
  return Recognition{.text = text, .word_matches = std::move(word_matches), .match_count = count, .is_word_match = true};
}

}  // namespace

// ---- shared rules -----------------------------------------------------------------------------------------

std::expected<fs::path, std::string> resolve_dict_path(const fs::path& dir, std::string_view name) {
  auto invalid = [&] { return std::unexpected(render(TextCode::DictNameInvalid, {name})); };
  // The limit is on bytes, so names in other scripts are shorter: with 3 bytes a character, 21
  // characters (63 bytes) pass and 22 (66 bytes) do not.
  if (name.empty() || name.size() > 64) return invalid();
  for (std::size_t i = 0; i < name.size();) {
    const auto c = decode_char_at(name, i);
    // Neither "." nor "/" is allowed, so a name cannot step out of `dir` or into a folder below
    // it: "../x" fails at its first character.
    if (c.value != U'-' && c.value != U'_' && !text::is_alphanumeric(c.value)) return invalid();
    i += c.length;
  }
  return dir / (std::string(name) + ".dict");
}

std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bitmap, std::uint32_t width) {
  if (width == 0) return {};
  const std::size_t rows = bitmap.size() / width;
  // Rounded up so that each row starts on a new byte: 10 pixels need (10 + 7) / 8 = 2 bytes. Pixel
  // 9 of a row then lands in byte 1 at 0x80 >> 1 = 0x40, and the last 6 bits stay 0.
  const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
  std::vector<std::uint8_t> out(rows * row_bytes, 0);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      if (bitmap[i * width + j] != 0) out[i * row_bytes + j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> unpack_packed_hex(std::string_view hex, std::uint32_t width,
                                                                       std::uint32_t height) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // All characters are checked before the length, so "abz" is reported for its "z" and not for
  // being odd. Later steps can then rely on nibble never giving -1. The position reported counts
  // bytes.
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (nibble(hex[i]) < 0) {
      // Takes the whole UTF-8 character at this place, so the message does not show a fragment of
      // one.
      const auto c = decode_char_at(hex, i);
      return std::unexpected(
          render(TextCode::DictHexInvalidChar, {fmt::format("{:?}", sanitize_utf8(hex.substr(i, c.length))), std::to_string(i)}));
    }
  }
  if (hex.size() % 2 != 0) return std::unexpected(render(TextCode::DictHexOdd));
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  // The size comes from width and height and not from the length of the text, so a few digits can
  // ask for a large buffer; callers limit the size beforehand, as dict_ocr_identify_segments does.
  std::vector<std::uint8_t> out(std::size_t{width} * height, 0);
  const std::size_t row_bytes = (std::size_t{width} + 7) / 8;
  for (std::size_t i = 0; i < height; ++i) {
    for (std::size_t j = 0; j < width; ++j) {
      // The reverse of pack_bits with the same row length: for width 10, pixel 9 is read from byte
      // 1 by shifting right 7 - 1 = 6 places. A wrong width would shift every row after the first
      // once the row length differs.
      const std::size_t index = i * row_bytes + j / 8;
      if (index < bytes.size() && ((bytes[index] >> (7 - j % 8)) & 1) != 0) out[i * width + j] = 1;
    }
  }
  return out;
}

std::expected<RgbPicture, std::string> load_image_rgb(const fs::path& path) {
  auto image = imaging::load_image_file(path);
  if (!image) return std::unexpected(render(TextCode::DictImageNotOpened, {image.error()}));
  RgbPicture out;
  out.width = image->width;
  out.height = image->height;
  out.rgb = imaging::to_rgb(*image);
  return out;
}

void from_json(const Json& j, MatchSegmentParam& p) {
  // Failures are thrown because the function has no return value to carry them. An exception may
  // leave `p` partly filled.
  if (!j.is_object()) throw std::invalid_argument(command_decode::invalid_type(j, "struct MatchSegmentParam"));
  // Every field is required, and the first one missing or malformed, in the order of the calls
  // below, is the one named. Keys not asked for are ignored.
  auto field = [&]<typename T>(const char* key, T& into) {
    const auto it = j.find(key);
    if (it == j.end()) throw std::invalid_argument(fmt::format("missing field `{}`", key));
    auto v = command_decode::decode<T>(*it);
    if (!v) throw std::invalid_argument(fmt::format("{} (field `{}`)", v.error(), key));
    into = std::move(*v);
  };
  field("index", p.index);
  field("x", p.x);
  field("y", p.y);
  field("width", p.width);
  field("height", p.height);
  field("data_hex", p.data_hex);
}

void register_dict_ocr_commands(CommandRegistry& registry, DictFolder dicts, MatchProgress progress) {
  // Each handler that works on dictionaries keeps its own copy of `dicts` and calls it per
  // command, so a folder that changes while the program runs is followed without registering
  // again.
  registry.add_typed<NoArgs>("dict_list", [dicts](NoArgs) { return dict_list(dicts()); });
  registry.add_typed<NoArgs>("dict_ocr_list_dicts", [dicts](NoArgs) { return dict_ocr_list_dicts(dicts()); });
  registry.add_typed<DictNameArgs>("dict_load", [dicts](DictNameArgs a) { return dict_load(dicts(), a); });
  registry.add_typed<RemoveCharArgs>("dict_remove_char", [dicts](RemoveCharArgs a) { return dict_remove_char(dicts(), a); });
  registry.add_typed<DictNameArgs>("dict_delete", [dicts](DictNameArgs a) { return dict_delete(dicts(), a); });
  registry.add_typed<SaveTempArgs>("save_temp_image", [](SaveTempArgs a) { return save_temp_image(a); });
  registry.add_typed<ExtractArgs>("dict_ocr_extract", [](ExtractArgs a) { return dict_ocr_extract(a); });
  registry.add_typed<IdentifyArgs>("dict_ocr_identify_segments",
                                   [dicts](IdentifyArgs a) { return dict_ocr_identify_segments(dicts(), a); });
  registry.add_typed<ImagePathArgs>("dict_ocr_analyze", [](ImagePathArgs a) { return dict_ocr_analyze(a); });
  registry.add_typed<SaveCharArgs>("dict_ocr_save_char", [dicts](SaveCharArgs a) { return dict_ocr_save_char(dicts(), a); });
  registry.add_typed<ColorArgs>("dict_ocr_binarize_preview", [](ColorArgs a) { return dict_ocr_binarize_preview(a); });
  registry.add_typed<ColorArgs>("dict_ocr_auto_gaps", [](ColorArgs a) { return dict_ocr_auto_gaps(a); });
  // The only handler that reports progress, so the function is moved into it; `progress` must not
  // be used after this point.
  registry.add_typed<ColorArgs>("dict_ocr_auto_match", [dicts, progress = std::move(progress)](ColorArgs a) {
    return dict_ocr_auto_match(dicts(), a, progress);
  });
  registry.add_typed<RecognizeArgs>("dict_ocr_recognize", [dicts](RecognizeArgs a) { return dict_ocr_recognize(dicts(), a); });
}

void register_main_window_dict_ocr_commands(CommandRegistry& registry) {
  // Registered apart from the others, so a registry offers this command only when this function is
  // called for it.
  registry.add_typed<ImagePathArgs>("read_image_base64", [](ImagePathArgs a) { return read_image_base64(a); });
}

}  // namespace velkor::dict_ocr
