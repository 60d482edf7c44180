#pragma once
// Glyph identification, template search over a frame, and the proposal of a region's text colour. Every
// similarity is intersection over union of the two ink sets under a window.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "dict_ocr/binarize.hpp"
#include "dict_ocr/segment.hpp"
#include "dict_ocr/store.hpp"

namespace velkor::dict_ocr {

struct DictMatch {
  std::string character;
  float sim = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // the glyph's
};

struct SearchResult {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;  // width and height are the template's
  float sim = 0;
  bool operator==(const SearchResult&) const = default;
};

struct RegionColors {
  std::uint32_t text_count = 0;
  std::uint32_t background_count = 0;
  ColorSpec text;
  ColorSpec background;
};

// Candidates best first. Templates of too different a size get no entry; the scan stops after the first
// template scoring above 0.78.
std::vector<DictMatch> match_template(const CharSegment& glyph, std::span<const CharTemplate> templates);
inline std::vector<DictMatch> match_char(const CharSegment& glyph, std::span<const CharTemplate> templates) {
  return match_template(glyph, templates);
}

// A frame binarised once for many template searches: the recognition commands search one frame for every
// template of a dictionary. Results are those of search_on_screen.
class FrameSearch {
 public:
  FrameSearch(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, const ColorSpec& color);
  // A stop request ends the search at its next row; what was found so far is answered.
  std::vector<SearchResult> search(const CharTemplate& tmpl, float threshold, const std::stop_token& stop = {}) const;

 private:
  std::uint32_t width_, height_, words_;
  std::vector<std::uint64_t> bits_;  // per row `words_` words, pixel x at bit x % 64 of word x / 64
  std::vector<std::uint8_t> ink_;    // one byte per pixel, 1 = ink
};

// Every window of the frame whose similarity with the template reaches `threshold`, best first, overlaps
// closer than half the template on both axes suppressed. `rgb` holds at least 3 × width × height bytes.
std::vector<SearchResult> search_on_screen(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, const CharTemplate& tmpl, float threshold,
                                           const ColorSpec& color);
inline std::vector<SearchResult> search_screen(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                               std::uint32_t height, const CharTemplate& tmpl, float threshold,
                                               const ColorSpec& color) {
  return search_on_screen(rgb, width, height, tmpl, threshold, color);
}

// The most frequent colour bin as background, the strongest other frequent bin as text, with tolerances
// from their difference (20 to 119 per channel).
RegionColors analyze_region(std::span<const std::uint8_t> rgb);

}  // namespace velkor::dict_ocr
