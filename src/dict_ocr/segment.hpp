#pragma once
// Cutting a binarised picture into glyphs with ink projections, and proposing the gap thresholds.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace velkor::dict_ocr {

struct SegmentParams {
  std::uint32_t min_col_gap = 2;  // empty columns that separate two column runs
  std::uint32_t min_row_gap = 2;  // empty rows that separate two row runs
  std::uint32_t word_gap = 4;     // narrowest column run kept
  std::uint32_t line_height = 0;  // lowest row run kept (0 counts as 1)
};

struct CharSegment {
  std::vector<std::uint8_t> data;  // width × height bytes, 1 = ink
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CharSegment&) const = default;
};

struct GapSuggestion {
  std::uint32_t col_gap = 0, row_gap = 0, word_gap = 0;
  bool operator==(const GapSuggestion&) const = default;
};

using Range = std::pair<std::uint32_t, std::uint32_t>;  // start, length

std::vector<std::uint32_t> project_columns(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height);
std::vector<std::uint32_t> project_rows(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height);

// Runs of ink split by at least `gap` zero entries, kept when at least `min_len` long; the whole projection
// as one range when none is kept.
std::vector<Range> find_gap_ranges(std::span<const std::uint32_t> projection, std::uint32_t gap, std::uint32_t min_len);

// The rectangle's bytes, row-major; the caller keeps the rectangle inside the source.
std::vector<std::uint8_t> extract_block(std::span<const std::uint8_t> src, std::uint32_t stride, std::uint32_t x,
                                        std::uint32_t y, std::uint32_t width, std::uint32_t height);

// The median inner gap of a projection, clamped to 2..8; 3 when there is none of 2 or more.
std::uint32_t measure_typical_gap(std::span<const std::uint32_t> projection);

// Glyphs, row runs outer and column runs inner; cells without ink come back blank at their full size, and
// glyphs 1 pixel wide or tall are dropped. A buffer shorter than width × height gives none.
std::vector<CharSegment> segment(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height,
                                 const SegmentParams& params);

GapSuggestion auto_detect_gaps(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height);

}  // namespace velkor::dict_ocr
