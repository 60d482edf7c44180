#pragma once
// The dictionary editor's commands: listing, loading and pruning dictionaries, moving pictures between
// the editor and the disk, cutting and identifying glyphs, capturing glyphs into dictionaries, previewing
// a text colour and its gaps, and reading text with the saved dictionaries, all in the dictionary folder
// the caller hands them. Also the name rule of dictionaries, the bit packing of glyphs and the picture
// loader they share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/command_registry.hpp"

namespace velkor::dict_ocr {

// The dictionary folder the commands work in, asked at each call (the data folder's dicts() in the
// application).
using DictFolder = std::function<std::filesystem::path()>;

// The file of a dictionary name (1 to 64 bytes of letters, digits, "-" and "_") in `dir`, or
// "非法字库名: '<name>'".
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_dict_path(const std::filesystem::path& dir,
                                                                                 std::string_view name);

// One byte per pixel (non-zero = ink) to rows of ceil(width / 8) bytes, leftmost pixel in the high bit;
// trailing bytes that fill no whole row are dropped. `width` is at least 1.
std::vector<std::uint8_t> pack_bits(std::span<const std::uint8_t> bitmap, std::uint32_t width);

// Hexadecimal packed rows to width × height bytes of 0 and 1; missing bytes read as background, surplus
// ones are ignored. Malformed text fails with "Hex解码失败: ...".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> unpack_packed_hex(std::string_view hex,
                                                                                      std::uint32_t width,
                                                                                      std::uint32_t height);

struct RgbPicture {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Decodes a picture file by its extension to RGB, or "打开图片失败: <decoder's text>".
[[nodiscard]] std::expected<RgbPicture, std::string> load_image_rgb(const std::filesystem::path& path);

// One glyph handed back by the editor for identification.
struct MatchSegmentParam {
  static constexpr std::string_view kCommandTypeName = "MatchSegmentParam";
  std::uint64_t index = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::string data_hex;
};
void from_json(const Json& j, MatchSegmentParam& p);

// Where the comparison of a picture with every saved dictionary says how far it has come: one word
// {type "progress", current, total, dict_name} before each dictionary (1-based), {type "matched", ...} for
// each one that read text, and {type "done", current, total, dict_name} at the end (the best dictionary's
// name, or empty). The window hands it on as `auto-match-progress`.
using MatchProgress = std::function<void(const Json&)>;

// The fourteen commands any page of the main window or a future window may call; the dictionaries are
// kept in `dicts`.
void register_dict_ocr_commands(CommandRegistry& registry, DictFolder dicts, MatchProgress progress = {});
// read_image_base64, which reads any picture file of the user: for the main window's own pages only, never
// for plugin-app pages or phone routes.
void register_main_window_dict_ocr_commands(CommandRegistry& registry);

}  // namespace velkor::dict_ocr
