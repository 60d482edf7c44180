/*
 * Compares ink shapes by intersection over union, in two ways. match_template lays one cut-out
 * glyph against a list of templates pixel by pixel, at a few offsets each, and leaves the list
 * after a strong hit. FrameSearch turns an RGB frame once into a bit matrix and a byte matrix; its
 * search then slides a template over the frame, using the bytes for running ink counts that rule
 * windows out cheaply and the bits for counting shared ink with popcount. The search only reads
 * the matrices, so one frame serves many templates. analyze_region stands apart and proposes text
 * and background colours from a histogram.
 */
#include "dict_ocr/matcher.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace velkor::dict_ocr {

namespace {

// Offsets tried on one axis where the larger side exceeds the smaller by d: centred and one either side.
std::pair<std::uint32_t, std::uint32_t> offset_range(std::uint32_t d) {
  // Both ends are included: d = 0 gives {0, 0}, 1 gives {0, 1}, 3 gives {1, 2} and 5 gives {1, 3}.
  // The cap at d keeps the smaller side inside the larger.
  const std::uint32_t h = d / 2;
  return {h >= 2 ? h - 1 : h, std::min(h + 1, d)};
}

// The check covers only the end of the data. A column at or past the width would read the next
// row, so callers keep col below g.width.
bool glyph_ink(const CharSegment& g, std::uint32_t row, std::uint32_t col) {
  const std::size_t index = std::size_t{row} * g.width + col;
  return index < g.data.size() && g.data[index] != 0;
}

// Best score over the tried offsets; skip tells a template that was not compared from one that
// scored 0. The window has the template's size when it fits inside the glyph and the glyph's size
// otherwise, and ink outside the window counts in neither set.
float template_score(const CharSegment& g, const CharTemplate& t, bool& skip) {
  const std::uint32_t tw = t.width, th = t.height, sw = g.width, sh = g.height;
  const float rx = static_cast<float>(std::min(tw, sw)) / static_cast<float>(std::max(tw, sw));
  const float ry = static_cast<float>(std::min(th, sh)) / static_cast<float>(std::max(th, sh));
  // Widths 10 and 22 give 0.4545 and go on; 10 and 23 give 0.435 and are skipped.
  skip = rx < 0.45f || ry < 0.45f;
  if (skip) return 0;
  float best = 0;
  auto score = [&best](std::uint32_t I, std::uint32_t U) {
    const float s = U == 0 ? 0.0f : static_cast<float>(I) / static_cast<float>(U);
    best = std::max(best, s);
  };
  if (tw <= sw && th <= sh) {
    const auto [x_lo, x_hi] = offset_range(sw - tw);
    const auto [y_lo, y_hi] = offset_range(sh - th);
    for (std::uint32_t oy = y_lo; oy <= y_hi; ++oy) {
      for (std::uint32_t ox = x_lo; ox <= x_hi; ++ox) {
        std::uint32_t I = 0, U = 0;
        for (std::uint32_t i = 0; i < th; ++i) {
          for (std::uint32_t j = 0; j < tw; ++j) {
            const bool a = template_ink(t, i, j), b = glyph_ink(g, oy + i, ox + j);
            I += a && b;
            U += a || b;
          }
        }
        score(I, U);
      }
    }
    return best;
  }
  // Reached only when a template side exceeds the glyph's. If no side does so by more than 1 there
  // is no entry: 11 × 10 against a 10 × 10 glyph is skipped, 12 × 10 is scored.
  if ((tw <= sw || tw - sw == 1) && (th <= sh || th - sh == 1)) {
    skip = true;
    return 0;
  }
  // Offsets here move the window over the template, not over the glyph, so an axis on which the
  // template is the shorter one has no centred range and just tries 0 and 1.
  auto axis = [](std::uint32_t t_side, std::uint32_t g_side) -> std::pair<std::uint32_t, std::uint32_t> {
    if (t_side > g_side) return offset_range(t_side - g_side);
    if (t_side < g_side) return {0, 1};
    return {0, 0};
  };
  const auto [x_lo, x_hi] = axis(tw, sw);
  const auto [y_lo, y_hi] = axis(th, sh);
  for (std::uint32_t oy = y_lo; oy <= y_hi; ++oy) {
    for (std::uint32_t ox = x_lo; ox <= x_hi; ++ox) {
      std::uint32_t I = 0, U = 0;
      for (std::uint32_t i = 0; i < sh; ++i) {
        for (std::uint32_t j = 0; j < sw; ++j) {
          const bool a = template_ink(t, oy + i, ox + j), b = glyph_ink(g, i, j);
          I += a && b;
          U += a || b;
        }
      }
      score(I, U);
    }
  }
  return best;
}

// 64 pixels starting at any bit. Position 70 takes bits 6 to 63 of word 1 and fills the top with
// the low 6 bits of word 2. Aligned positions need their own case because a shift by 64 is
// undefined. Otherwise the following word is read, which is why each frame row carries a spare
// one.
std::uint64_t bits_at(const std::uint64_t* row, std::uint32_t pos) {
  const std::uint32_t w = pos >> 6, s = pos & 63;
  return s == 0 ? row[w] : (row[w] >> s) | (row[w + 1] << (64 - s));
}

}  // namespace

std::vector<DictMatch> match_template(const CharSegment& glyph, std::span<const CharTemplate> templates) {
  std::vector<DictMatch> out;
  float running = 0;
  for (const auto& t : templates) {
    bool skip = false;
    const float s = template_score(glyph, t, skip);
    if (skip) continue;
    out.push_back(DictMatch{t.character, s, glyph.x, glyph.y, glyph.width, glyph.height});
    running = std::max(running, s);
    // The result depends on the templates' order: a better match behind the first one above 0.78
    // is not looked at. Equal scores keep that order through the stable sort.
    if (running > 0.78f) break;
  }
  std::ranges::stable_sort(out, [](const DictMatch& a, const DictMatch& b) { return a.sim > b.sim; });
  return out;
}

// The extra word per row stays zero and lets bits_at read one word past the last pixel: width 130
// needs 3 words and gets 4. Rows of rgb are taken as tightly packed, 3 bytes per pixel.
FrameSearch::FrameSearch(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                         const ColorSpec& color)
    : width_(width), height_(height), words_((width + 63) / 64 + 1) {
  bits_.assign(std::size_t{words_} * height, 0);
  ink_.assign(std::size_t{width} * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint64_t* row = bits_.data() + std::size_t{y} * words_;
    std::uint8_t* ink = ink_.data() + std::size_t{y} * width;
    const std::uint8_t* px = rgb.data() + std::size_t{y} * width * 3;
    for (std::uint32_t x = 0; x < width; ++x, px += 3) {
      if (color.matches(px[0], px[1], px[2])) {
        row[x >> 6] |= std::uint64_t{1} << (x & 63);
        ink[x] = 1;
      }
    }
  }
}

namespace {

// The window ink counts F for which I / U >= t is possible at all: I <= min(F, T) and U >= max(F, T), so
// min(F, T) >= t · max(F, T). The slack keeps windows whose ratio rounds up to t in single precision.
std::pair<std::uint32_t, std::uint32_t> feasible_ink(std::uint32_t T, double t) {
  // Written as a negation so that NaN also takes this path. For T = 100 and t = 0.8 the range
  // below is 80 to 125; for t above 1 the low end passes the high end and no window with template
  // ink qualifies.
  if (!(t > 0)) return {0, UINT32_MAX};
  const double ts = t * (1.0 - 1e-6);
  const double lo = std::ceil(ts * T);
  const double hi = std::floor(static_cast<double>(T) / ts);
  // Capped before the cast, since converting a double beyond the 32-bit range is undefined and a
  // tiny t makes hi huge.
  return {static_cast<std::uint32_t>(std::min(lo, 4294967295.0)), static_cast<std::uint32_t>(std::min(hi, 4294967295.0))};
}

}  // namespace

// Each window passes three tests of rising cost: its ink count F against the feasible range, a
// bound checked after each template row, and the exact ratio. The first two only discard windows
// that cannot reach the threshold, so the last alone decides what is found.
std::vector<SearchResult> FrameSearch::search(const CharTemplate& tmpl, float threshold, const std::stop_token& stop) const {
  const std::uint32_t tw = tmpl.width, th = tmpl.height;
  std::vector<SearchResult> found;
  if (height_ < th || width_ < tw || tw < 2 || th < 2) return found;
  // The template as bit rows in the frame's layout, with the ink each row and the rows after it hold.
  const std::uint32_t tw_words = (tw + 63) / 64;
  std::vector<std::uint64_t> tbits(std::size_t{tw_words} * th, 0);
  std::vector<std::uint32_t> ink_after(th + 1, 0);
  for (std::uint32_t i = 0; i < th; ++i) {
    for (std::uint32_t j = 0; j < tw; ++j) {
      if (template_ink(tmpl, i, j)) tbits[std::size_t{i} * tw_words + j / 64] |= std::uint64_t{1} << (j % 64);
    }
  }
  // Suffix sums from the bottom up: ink_after[th] stays 0 and ink_after[0] is the template's whole
  // ink.
  for (std::uint32_t i = th; i-- > 0;) {
    std::uint32_t n = 0;
    for (std::uint32_t k = 0; k < tw_words; ++k) n += static_cast<std::uint32_t>(std::popcount(tbits[std::size_t{i} * tw_words + k]));
    ink_after[i] = ink_after[i + 1] + n;
  }
  const std::uint32_t T = ink_after[0];
  // Width 70 leaves 6 columns in the last word, so the mask is 63. At a multiple of 64 the second
  // form would give 0 and wipe the word, hence the separate case.
  const std::uint64_t last_mask = tw % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (tw % 64)) - 1;
  const double t = threshold;
  const auto [f_lo, f_hi] = feasible_ink(T, t);
  const double slack = 1.0 - 1e-6;
  // Ink per column over the band of rows y .. y + th - 1, moved down one row at a time; the window's ink F
  // slides along it.
  std::vector<std::uint32_t> band(width_, 0);
  std::uint32_t* cs = band.data();
  const std::uint8_t* ink = ink_.data();
  const std::uint64_t* bits = bits_.data();
  const std::uint64_t* tb = tbits.data();
  const std::uint32_t* after = ink_after.data();
  for (std::uint32_t i = 0; i < th; ++i) {
    const std::uint8_t* row = ink + std::size_t{i} * width_;
    for (std::uint32_t x = 0; x < width_; ++x) cs[x] += row[x];
  }
  for (std::uint32_t y = 0; y + th <= height_ && !stop.stop_requested(); ++y) {
    if (y > 0) {
      const std::uint8_t* add = ink + (std::size_t{y} + th - 1) * width_;
      const std::uint8_t* sub = ink + (std::size_t{y} - 1) * width_;
      // Adds the entering row before taking off the leaving one. This relies on y advancing by
      // exactly one each time.
      for (std::uint32_t x = 0; x < width_; ++x) cs[x] = cs[x] + add[x] - sub[x];
    }
    std::uint32_t F = 0;
    for (std::uint32_t x = 0; x < tw; ++x) F += cs[x];
    for (std::uint32_t x = 0; x + tw <= width_; ++x) {
      if (x > 0) F = F + cs[x + tw - 1] - cs[x - 1];
      // With no ink on either side the union would be 0, so that window is passed over before the
      // division below.
      if (F < f_lo || F > f_hi || (F == 0 && T == 0)) continue;
      // I must reach t · (F + T) / (1 + t); a window that cannot get there with the ink left is dropped.
      const double need = t > 0 ? t * slack * static_cast<double>(F + T) / (1.0 + t) : 0.0;
      std::uint32_t I = 0;
      bool dropped = false;
      for (std::uint32_t i = 0; i < th; ++i) {
        const std::uint64_t* row = bits + (std::size_t{y} + i) * words_;
        const std::uint64_t* trow = tb + std::size_t{i} * tw_words;
        for (std::uint32_t k = 0; k < tw_words; ++k) {
          std::uint64_t f = bits_at(row, x + 64 * k);
          if (k + 1 == tw_words) f &= last_mask;
          I += static_cast<std::uint32_t>(std::popcount(f & trow[k]));
        }
        if (static_cast<double>(I + after[i + 1]) < need) {
          dropped = true;
          break;
        }
      }
      if (dropped) continue;
      // Shared pixels are in both F and T, so they are taken off once.
      const std::uint32_t U = F + T - I;
      const float sim = static_cast<float>(I) / static_cast<float>(U);
      if (sim >= threshold) found.push_back(SearchResult{x, y, tw, th, sim});
    }
  }
  std::ranges::stable_sort(found, [](const SearchResult& a, const SearchResult& b) { return a.sim > b.sim; });
  std::vector<SearchResult> kept;
  const std::int64_t half_w = tw / 2, half_h = th / 2;
  for (const auto& r : found) {
    // Compares with kept results only, so a suppressed one suppresses nothing itself. For a 10 ×
    // 12 template a hit 4 across and 5 down from a better one goes, while one 5 across stays. The
    // signed 64-bit difference keeps the distance from wrapping.
    const bool near = std::ranges::any_of(kept, [&](const SearchResult& k) {
      return std::llabs(std::int64_t{r.x} - k.x) < half_w && std::llabs(std::int64_t{r.y} - k.y) < half_h;
    });
    if (!near) kept.push_back(r);
  }
  return kept;
}

std::vector<SearchResult> search_on_screen(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, const CharTemplate& tmpl, float threshold,
                                           const ColorSpec& color) {
  // search would answer nothing for these sizes; testing here saves binarising the frame.
  if (height < tmpl.height || width < tmpl.width || tmpl.width < 2 || tmpl.height < 2) return {};
  return FrameSearch(rgb, width, height, color).search(tmpl, threshold);
}

RegionColors analyze_region(std::span<const std::uint8_t> rgb) {
  constexpr std::size_t kBins = 32 * 32 * 32;
  std::vector<std::uint32_t> counts(kBins, 0);
  const std::size_t n = rgb.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    // Five bits per channel: (200, 100, 50) falls in bin 25 · 1024 + 12 · 32 + 6 = 25990, which
    // colour below turns back into the bin's centre, (204, 100, 52).
    const std::size_t bin = std::size_t{rgb[3 * i] / 8u} * 1024 + std::size_t{rgb[3 * i + 1] / 8u} * 32 + rgb[3 * i + 2] / 8u;
    ++counts[bin];
  }
  std::vector<std::uint32_t> order(kBins);
  for (std::uint32_t k = 0; k < kBins; ++k) order[k] = k;
  std::ranges::stable_sort(order, [&](std::uint32_t a, std::uint32_t b) { return counts[a] > counts[b]; });
  std::vector<std::uint32_t> candidates;
  for (const auto k : order) {
    // At most 8 bins, each with more than 1% of the pixels. The counts descend, so the first bin
    // to fail ends the scan; an empty region yields no candidate and falls back to bin 0 with
    // count 0.
    if (candidates.size() == 8 || !(static_cast<double>(counts[k]) > static_cast<double>(n) * 0.01)) break;
    candidates.push_back(k);
  }
  RegionColors out;
  const std::uint32_t bg = candidates.empty() ? 0 : candidates.front();
  out.background_count = candidates.empty() ? 0 : counts[bg];
  std::uint32_t text = bg;
  std::uint32_t text_count = 0;
  for (const auto k : candidates) {
    // Counts descend, so only a tie can replace the first bin after the background; among tied
    // bins the last one wins.
    if (k != bg && counts[k] >= text_count) {
      text = k;
      text_count = counts[k];
    }
  }
  out.text_count = text == bg ? 0 : text_count;
  auto colour = [](std::uint32_t k) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((k / 1024) * 8 + 4),
                                       static_cast<std::uint8_t>(((k / 32) % 32) * 8 + 4),
                                       static_cast<std::uint8_t>((k % 32) * 8 + 4)};
  };
  const auto tc = colour(text), bc = colour(bg);
  // A difference of 8 becomes 20 and one of 144 becomes 119. When text and background are the same
  // bin, each channel gets 20.
  auto tolerance = [](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::clamp(a > b ? a - b : b - a, 20, 119));
  };
  out.text = ColorSpec{tc[0], tc[1], tc[2], tolerance(tc[0], bc[0]), tolerance(tc[1], bc[1]), tolerance(tc[2], bc[2])};
  out.background = ColorSpec{bc[0], bc[1], bc[2], 0, 0, 0};
  return out;
}

}  // namespace velkor::dict_ocr
