#pragma once
// Glyph templates and the glyph dictionary: one file per dictionary, read and written whole in a fixed
// little-endian layout (no header): u64 entry count, then per text its u64 length and bytes, u64 template
// count, and per template u64 length + bytes of its text, width and height (one byte each), u64 length +
// bytes of the packed bitmap, u64 length + bytes of the optional grayscale data.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace velkor::dict_ocr {

// One stored glyph. `data` is the packed bitmap: `height` rows of ceil(width / 8) bytes, pixel j of a row
// at bit 7 - j % 8 of byte j / 8; bits past the end of `data` read as background.
struct CharTemplate {
  std::string character;
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::vector<std::uint8_t> data;
  // Kept as read, never written by the program and never compared.
  std::vector<std::uint8_t> grayscale;
  bool operator==(const CharTemplate&) const = default;
};

// Whether pixel (row, col) of a template is ink.
inline bool template_ink(const CharTemplate& t, std::uint32_t row, std::uint32_t col) {
  if (row >= t.height || col >= t.width) return false;
  const std::size_t index = std::size_t{row} * ((t.width + 7u) / 8u) + col / 8u;
  return index < t.data.size() && ((t.data[index] >> (7u - col % 8u)) & 1u) != 0;
}

class DictStore {
 public:
  // An empty dictionary saved to `dir`/`name`.dict; neither the name nor the disk is looked at.
  DictStore(std::string name, const std::filesystem::path& dir);

  // Reads the whole file. A short or malformed file fails with an IO error starting "invalid data: ".
  [[nodiscard]] static Result<DictStore> load(const std::filesystem::path& path);

  // Replaces the file as a whole (temporary file, flush, rename) under the dictionary's lock, creating its
  // folder first: a failed or killed write leaves the old file, and concurrent saves do not interleave.
  [[nodiscard]] Status save() const;

  // The list becomes the text's whole template list.
  void add(const std::string& text, std::vector<CharTemplate> templates);
  // Drops the text and its templates; an absent text changes nothing.
  void remove(const std::string& text);

  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }
  const std::unordered_map<std::string, std::vector<CharTemplate>>& templates() const { return templates_; }
  // Every template of every text, in the map's order.
  std::vector<CharTemplate> all_templates() const;

 private:
  DictStore() = default;
  std::string name_;
  std::filesystem::path path_;
  std::unordered_map<std::string, std::vector<CharTemplate>> templates_;
};

// The bytes of a dictionary file, and their reading. Reading fails when a declared length or count is not
// satisfied by the bytes present or a text is not UTF-8; bytes after the last entry are ignored.
std::string encode_dict(const std::unordered_map<std::string, std::vector<CharTemplate>>& templates);
[[nodiscard]] std::expected<std::unordered_map<std::string, std::vector<CharTemplate>>, std::string> decode_dict(
    std::string_view bytes);

// The lock of one dictionary file, shared by everything in the process that changes it. It is recursive:
// a caller holding it across load, change and save still calls save(), which takes it again.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_dict(const std::filesystem::path& path);

// Names of the "*.dict" entries of `dir` in directory order; a missing folder gives none, a listing error
// fails.
[[nodiscard]] Result<std::vector<std::string>> list_dicts(const std::filesystem::path& dir);
// (name, path) of every "*.dict" entry of `dir`; never fails (missing folder or bad entries give fewer).
std::vector<std::pair<std::string, std::filesystem::path>> list_all_dicts(const std::filesystem::path& dir);

inline Result<DictStore> load_dict(const std::filesystem::path& path) { return DictStore::load(path); }

}  // namespace velkor::dict_ocr
