/*
 * Cuts a binarised picture into glyphs by counting ink per column and per row, splitting both
 * counts at runs of zeros and crossing the resulting ranges into a grid of cells. Each cell is
 * then trimmed to its own ink. The column ranges come from the full height, so a gap separates
 * glyphs only where it is empty in all rows of the picture. auto_detect_gaps uses the same
 * projections to suggest thresholds, but segment does not call it: the caller passes the
 * parameters in.
 */
#include "dict_ocr/segment.hpp"

#include <algorithm>

namespace velkor::dict_ocr {

// Any nonzero byte counts as one ink pixel. The buffer must hold width × height bytes; segment
// checks that before it calls.
std::vector<std::uint32_t> project_columns(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> out(width, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bin.data() + std::size_t{y} * width;
    for (std::uint32_t x = 0; x < width; ++x) out[x] += row[x] != 0;
  }
  return out;
}

std::vector<std::uint32_t> project_rows(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint32_t> out(height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bin.data() + std::size_t{y} * width;
    std::uint32_t n = 0;
    for (std::uint32_t x = 0; x < width; ++x) n += row[x] != 0;
    out[y] = n;
  }
  return out;
}

// With gap 2 and min_len 2, {0, 3, 2, 0, 1, 0, 0, 4} gives the single range (1, 4): the lone zero
// at 3 does not split, and the run at 7 is too short. A gap of 0 acts like 1, since the test runs
// after a zero is counted.
std::vector<Range> find_gap_ranges(std::span<const std::uint32_t> projection, std::uint32_t gap, std::uint32_t min_len) {
  std::vector<Range> out;
  bool open = false;
  std::uint32_t start = 0, zeros = 0;
  const auto n = static_cast<std::uint32_t>(projection.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (projection[i] != 0) {
      if (!open) {
        open = true;
        start = i;
      }
      zeros = 0;
      continue;
    }
    ++zeros;
    if (open && zeros >= gap) {
      // Steps back to the first zero of the gap, so the range ends right after its last ink entry.
      const std::uint32_t end = i - zeros + 1;
      if (end - start >= min_len) out.emplace_back(start, end - start);
      open = false;
      zeros = 0;
    }
  }
  // A run still open here may include trailing zeros, fewer than gap of them; segment trims them
  // off with the cell's bounding box.
  if (open && n - start >= min_len) out.emplace_back(start, n - start);
  if (out.empty()) out.emplace_back(0, n);
  return out;
}

std::vector<std::uint8_t> extract_block(std::span<const std::uint8_t> src, std::uint32_t stride, std::uint32_t x,
                                        std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t{width} * height);
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* from = src.data() + (std::size_t{y} + r) * stride + x;
    std::copy(from, from + width, out.begin() + std::ptrdiff_t(std::size_t{r} * width));
  }
  return out;
}

// A gap is recorded only when ink follows it, so the trailing margin never enters the list, while
// a leading margin does.
std::uint32_t measure_typical_gap(std::span<const std::uint32_t> projection) {
  if (projection.empty()) return 3;
  std::vector<std::uint32_t> gaps;
  std::uint32_t zeros = 0;
  for (const auto v : projection) {
    if (v == 0) {
      ++zeros;
    } else {
      if (zeros > 0) gaps.push_back(zeros);
      zeros = 0;
    }
  }
  if (gaps.size() >= 3) {
    // The first may be the leading margin. Gaps 6, 2, 3, 5, 9 leave 2, 3, 5 and a median of 3. A
    // single gap is kept, whatever it is.
    gaps.erase(gaps.begin());
    gaps.pop_back();
  } else if (gaps.size() == 2) {
    gaps.erase(gaps.begin());
  }
  std::erase_if(gaps, [](std::uint32_t g) { return g < 2; });
  if (gaps.empty()) return 3;
  std::ranges::sort(gaps);
  const std::size_t m = gaps.size();
  const std::uint32_t median = m % 2 == 1 ? gaps[m / 2] : (gaps[m / 2 - 1] + gaps[m / 2]) / 2;
  return std::clamp<std::uint32_t>(median, 2, 8);
}

std::vector<CharSegment> segment(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height,
                                 const SegmentParams& params) {
  std::vector<CharSegment> out;
  if (bin.size() < std::size_t{width} * height) return out;
  const auto cols = project_columns(bin, width, height);
  const auto rows = project_rows(bin, width, height);
  const auto col_ranges = find_gap_ranges(cols, params.min_col_gap, params.word_gap);
  const auto row_ranges = find_gap_ranges(rows, params.min_row_gap, std::max<std::uint32_t>(params.line_height, 1));
  for (const auto& [y0, h0] : row_ranges) {
    for (const auto& [x0, w0] : col_ranges) {
      const auto cell = extract_block(bin, width, x0, y0, w0, h0);
      // Starts as an inverted box so that the first inked row sets it; by0 still at h0 afterwards
      // means the cell has no ink.
      std::uint32_t bx0 = w0, bx1 = 0, by0 = h0, by1 = 0;
      for (std::uint32_t r = 0; r < h0; ++r) {
        const std::uint8_t* row = cell.data() + std::size_t{r} * w0;
        const auto* first = std::find_if(row, row + w0, [](std::uint8_t v) { return v != 0; });
        if (first == row + w0) continue;
        const auto last = std::find_if(std::make_reverse_iterator(row + w0), std::make_reverse_iterator(row),
                                       [](std::uint8_t v) { return v != 0; });
        bx0 = std::min(bx0, static_cast<std::uint32_t>(first - row));
        // base() points one past the element found from the right, hence the - 1.
        bx1 = std::max(bx1, static_cast<std::uint32_t>(last.base() - 1 - row));
        by0 = std::min(by0, r);
        by1 = r;
      }
      CharSegment seg;
      if (by0 < h0) {
        seg.x = x0 + bx0;
        seg.y = y0 + by0;
        seg.width = bx1 - bx0 + 1;
        seg.height = by1 - by0 + 1;
        seg.data = extract_block(cell, w0, bx0, by0, seg.width, seg.height);
      } else {
        // Happens where a column range has ink in some other line but none in this one, so the
        // grid position is still reported.
        seg.x = x0;
        seg.y = y0;
        seg.width = w0;
        seg.height = h0;
        seg.data = cell;
      }
      if (seg.width >= 2 && seg.height >= 2) out.push_back(std::move(seg));
    }
  }
  return out;
}

// The measured gaps lie in 2 to 8, so both split gaps come out between 4 and 8. A column gap of 3
// gives col_gap 4 and word_gap 9; one of 8 gives 24, cut to 20.
GapSuggestion auto_detect_gaps(std::span<const std::uint8_t> bin, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t c = measure_typical_gap(project_columns(bin, width, height));
  const std::uint32_t r = measure_typical_gap(project_rows(bin, width, height));
  GapSuggestion g;
  g.col_gap = c >= 5 ? c : 4;
  g.row_gap = r >= 5 ? r : 4;
  g.word_gap = std::min<std::uint32_t>(std::max(3 * c, c + 2), 20);
  return g;
}

}  // namespace velkor::dict_ocr
