// Binarisation, projections, gaps and segmentation, glyph matching, the screen search (against a direct
// window-by-window count) and the colour analysis.

#include <gtest/gtest.h>

#include <random>

#include "dict_ocr/binarize.hpp"
#include "dict_ocr/commands.hpp"
#include "dict_ocr/matcher.hpp"
#include "dict_ocr/segment.hpp"

namespace velkor::dict_ocr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Proj = std::vector<std::uint32_t>;

// A bitmap from rows of '#' (ink) and '.'.
struct Art {
  Bytes bits;
  std::uint32_t width = 0, height = 0;
};
Art art(std::initializer_list<const char*> rows) {
  Art a;
  for (const char* r : rows) {
    a.width = static_cast<std::uint32_t>(std::strlen(r));
    for (const char* c = r; *c; ++c) a.bits.push_back(*c == '#');
    ++a.height;
  }
  return a;
}
CharTemplate tmpl(const std::string& ch, const Art& a) {
  return CharTemplate{ch, static_cast<std::uint8_t>(a.width), static_cast<std::uint8_t>(a.height),
                      pack_bits(a.bits, a.width), {}};
}
CharSegment seg(const Art& a) { return CharSegment{a.bits, 0, 0, a.width, a.height}; }
Art box(std::uint32_t w, std::uint32_t h) {
  Art a{Bytes(std::size_t{w} * h, 1), w, h};
  return a;
}

TEST(Binarize, ToleranceEdgesAndPreview) {
  EXPECT_EQ((ColorSpec{0, 0, 0, 255, 255, 255}).to_hex(), "000000-FFFFFF");
  EXPECT_EQ((ColorSpec{255, 128, 0, 16, 16, 32}).to_hex(), "FF8000-101020");
  const ColorSpec c{100, 100, 100, 10, 0, 5};
  const Bytes rgb = {110, 100, 100, 111, 100, 100, 90, 100, 95, 100, 101, 100, 100, 100, 106, 0, 0, 0};
  EXPECT_EQ(binarize(rgb, 3, 2, c), (Bytes{1, 0, 1, 0, 0, 0}));
  const auto preview = binarize_to_rgba(rgb, 3, 2, c);
  EXPECT_EQ(Bytes(preview.begin(), preview.begin() + 4), (Bytes{110, 100, 100, 255}));
  EXPECT_EQ(Bytes(preview.begin() + 16, preview.begin() + 20), (Bytes{0, 0, 0, 30})) << "fails on blue only";
}

TEST(Segmentation, GapRangesAndTypicalGapTable) {
  struct Range {
    Proj projection;
    std::uint32_t gap, min_len;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
  };
  const Range ranges[] = {
      {{1, 1, 0, 1, 1, 0, 0, 1}, 2, 1, {{0, 5}, {7, 1}}},
      {{1, 1, 0, 1, 1, 0, 0, 1}, 2, 2, {{0, 5}}},
      {{0, 0, 0, 0, 0, 0}, 2, 1, {{0, 6}}},
      {{1, 1, 1, 0}, 2, 1, {{0, 4}}},
      {{1, 0, 1}, 1, 1, {{0, 1}, {2, 1}}},
      {{1, 0, 1}, 0, 1, {{0, 1}, {2, 1}}},
      {{}, 2, 1, {{0, 0}}},
  };
  for (const auto& r : ranges) EXPECT_EQ(find_gap_ranges(r.projection, r.gap, r.min_len), r.expected);

  struct Typical {
    Proj projection;
    std::uint32_t expected;
  };
  const Typical typical[] = {
      {{0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0}, 3},
      {{}, 3},
      {{1, 1, 1}, 3},
      {{1, 0, 1, 0, 1, 0, 1}, 3},
      {{1, 0, 0, 1, 0, 0, 1}, 2},
      {{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8},
      {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1}, 7},
  };
  for (const auto& t : typical) EXPECT_EQ(measure_typical_gap(t.projection), t.expected);
}

TEST(Segmentation, AutoGapsFromColumnGaps) {
  // Columns of ink 1 wide separated by `g` empty columns, over three rows.
  auto strip = [](std::uint32_t g) {
    Art a;
    a.width = 1 + 5 * (g + 1);
    a.height = 3;
    a.bits.assign(std::size_t{a.width} * a.height, 0);
    for (std::uint32_t y = 0; y < a.height; ++y)
      for (std::uint32_t x = 0; x < a.width; x += g + 1) a.bits[y * a.width + x] = 1;
    return a;
  };
  const auto two = strip(2);
  EXPECT_EQ(auto_detect_gaps(two.bits, two.width, two.height), (GapSuggestion{4, 4, 6}));
  const auto eight = strip(8);
  EXPECT_EQ(auto_detect_gaps(eight.bits, eight.width, eight.height), (GapSuggestion{8, 4, 20}));
  const Bytes blank(40, 0);
  EXPECT_EQ(auto_detect_gaps(blank, 8, 5), (GapSuggestion{4, 4, 9}));
}

TEST(Segmentation, CellsBlanksAndDroppedSlivers) {
  const auto a = art({
      "####.....###",
      "#..#.....#.#",
      "####.....###",
      "............",
      "............",
      "####........",
      "#..#........",
  });
  const auto out = segment(a.bits, a.width, a.height, SegmentParams{2, 2, 1, 0});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ((std::array{out[0].x, out[0].y, out[0].width, out[0].height}), (std::array<std::uint32_t, 4>{0, 0, 4, 3}));
  EXPECT_EQ((std::array{out[1].x, out[1].y, out[1].width, out[1].height}), (std::array<std::uint32_t, 4>{9, 0, 3, 3}));
  EXPECT_EQ((std::array{out[2].x, out[2].y, out[2].width, out[2].height}), (std::array<std::uint32_t, 4>{0, 5, 4, 2}));
  EXPECT_EQ((std::array{out[3].x, out[3].y, out[3].width, out[3].height}), (std::array<std::uint32_t, 4>{9, 5, 3, 2}));
  EXPECT_EQ(out[3].data, Bytes(6, 0)) << "the blank cell keeps its size";
  EXPECT_EQ(out[0].data, (Bytes{1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1}));

  const auto dots = art({"#....##", ".....##"});
  const auto kept = segment(dots.bits, dots.width, dots.height, SegmentParams{2, 2, 1, 0});
  ASSERT_EQ(kept.size(), 1u) << "a 1 × 1 dot is dropped";
  EXPECT_EQ(kept[0].x, 5u);
  const auto narrow = art({"##..####", "##..####"});
  const auto wide_only = segment(narrow.bits, narrow.width, narrow.height, SegmentParams{});
  ASSERT_EQ(wide_only.size(), 1u) << "a 2-column run is dropped with the default word gap of 4";
  EXPECT_EQ(wide_only[0].x, 4u);
  EXPECT_TRUE(segment(Bytes(5, 1), 3, 2, SegmentParams{}).empty());
}

TEST(Matching, SizeFilterEarlyStopAndOrder) {
  const auto glyph = seg(box(4, 6));
  struct Size {
    std::uint32_t w, h;
    bool scored;
  };
  const Size sizes[] = {{10, 6, false}, {9, 6, false}, {8, 6, true}, {5, 6, false}, {6, 6, true},
                        {5, 7, false},  {4, 6, true}};
  for (const auto& s : sizes) {
    const auto t = tmpl("t", box(s.w, s.h));
    EXPECT_EQ(match_template(glyph, std::vector{t}).size(), s.scored ? 1u : 0u) << s.w << "x" << s.h;
  }
  const auto wide = seg(box(9, 20));
  EXPECT_EQ(match_template(wide, std::vector{tmpl("t", box(20, 20))}).size(), 1u) << "0.45 is not below 0.45";

  // Identical first: the scan stops, later templates get no entry.
  const auto exact = match_template(glyph, std::vector{tmpl("A", box(4, 6)), tmpl("B", box(4, 6))});
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].character, "A");
  EXPECT_FLOAT_EQ(exact[0].sim, 1.0f);

  // Scores 0.5, 0.7, 0.7 (none above 0.78): all listed, equal ones in template order.
  const auto g10 = seg(art({"##########"}));
  auto partial = [](const std::string& ch, int ink) {
    Art a{Bytes(10, 0), 10, 1};
    for (int i = 0; i < ink; ++i) a.bits[static_cast<std::size_t>(i)] = 1;
    return tmpl(ch, a);
  };
  const auto ordered = match_template(g10, std::vector{partial("half", 5), partial("x", 7), partial("y", 7)});
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].character, "x");
  EXPECT_EQ(ordered[1].character, "y");
  EXPECT_EQ(ordered[2].character, "half");
  EXPECT_FLOAT_EQ(ordered[2].sim, 0.5f);

  const auto empty = match_template(glyph, std::vector{tmpl("blank", Art{Bytes(24, 0), 4, 6})});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_FLOAT_EQ(empty[0].sim, 0.0f);
}

TEST(Matching, TemplatesLargerThanTheGlyphAndCentredOffsets) {
  // A 3 × 3 ring found inside a 5 × 5 glyph only with its centring offsets (1 and 2 on each axis); a
  // template two wider than the glyph is scored through the glyph's window.
  const auto ring = art({"###", "#.#", "###"});
  Art glyph{Bytes(25, 0), 5, 5};
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) glyph.bits[(y + 1) * 5 + x + 1] = ring.bits[y * 3 + x];
  auto m = match_template(seg(glyph), std::vector{tmpl("o", ring)});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FLOAT_EQ(m[0].sim, 1.0f);
  glyph.bits.assign(25, 0);
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 3; ++x) glyph.bits[y * 5 + x] = ring.bits[y * 3 + x];
  m = match_template(seg(glyph), std::vector{tmpl("o", ring)});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_LT(m[0].sim, 1.0f) << "the corner offset is not tried";

  const auto small = seg(art({"####", "#..#", "####"}));
  const auto big = art({"......", ".####.", ".#..#.", ".####."});
  m = match_template(small, std::vector{tmpl("wide", big)});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FLOAT_EQ(m[0].sim, 1.0f);
}

// The similarity of every window, counted directly, with the same selection and suppression rules.
std::vector<SearchResult> direct_search(const Bytes& rgb, std::uint32_t W, std::uint32_t H, const CharTemplate& t,
                                        float threshold, const ColorSpec& c) {
  std::vector<SearchResult> found;
  if (H < t.height || W < t.width || t.width < 2 || t.height < 2) return found;
  for (std::uint32_t y = 0; y + t.height <= H; ++y) {
    for (std::uint32_t x = 0; x + t.width <= W; ++x) {
      std::uint32_t I = 0, U = 0;
      for (std::uint32_t i = 0; i < t.height; ++i) {
        for (std::uint32_t j = 0; j < t.width; ++j) {
          const std::uint8_t* p = rgb.data() + 3 * ((std::size_t{y} + i) * W + x + j);
          const bool f = c.matches(p[0], p[1], p[2]), k = template_ink(t, i, j);
          I += f && k;
          U += f || k;
        }
      }
      if (U > 0 && static_cast<float>(I) / static_cast<float>(U) >= threshold) {
        found.push_back({x, y, t.width, t.height, static_cast<float>(I) / static_cast<float>(U)});
      }
    }
  }
  std::ranges::stable_sort(found, [](auto& a, auto& b) { return a.sim > b.sim; });
  std::vector<SearchResult> kept;
  for (const auto& r : found) {
    bool near = false;
    for (const auto& k : kept) {
      near = near || (std::abs(int(r.x) - int(k.x)) < int(t.width / 2) && std::abs(int(r.y) - int(k.y)) < int(t.height / 2));
    }
    if (!near) kept.push_back(r);
  }
  return kept;
}

TEST(ScreenSearch, AgreesWithADirectCountOnRandomFrames) {
  std::mt19937 rng(7);
  const ColorSpec ink{200, 0, 0, 0, 0, 0};
  for (int round = 0; round < 30; ++round) {
    const std::uint32_t W = 40 + rng() % 90, H = 10 + rng() % 20;
    Bytes rgb(std::size_t{W} * H * 3, 255);
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
      if (rng() % 3 == 0) rgb[3 * i] = 200, rgb[3 * i + 1] = 0, rgb[3 * i + 2] = 0;
    }
    const std::uint32_t tw = 2 + rng() % 70, th = 2 + rng() % 8;
    CharTemplate t{"t", static_cast<std::uint8_t>(tw), static_cast<std::uint8_t>(th), {}, {}};
    for (std::size_t i = 0; i < (tw + 7) / 8 * th; ++i) t.data.push_back(static_cast<std::uint8_t>(rng()));
    // Plant the template once so that high thresholds find something.
    if (W >= tw && H >= th) {
      for (std::uint32_t i = 0; i < th; ++i)
        for (std::uint32_t j = 0; j < tw; ++j) {
          std::uint8_t* p = rgb.data() + 3 * (std::size_t{i} * W + j);
          const bool k = template_ink(t, i, j);
          p[0] = k ? 200 : 255, p[1] = k ? 0 : 255, p[2] = k ? 0 : 255;
        }
    }
    for (float threshold : {0.0f, 0.3f, 0.55f, 0.8f, 1.0f}) {
      EXPECT_EQ(search_on_screen(rgb, W, H, t, threshold, ink), direct_search(rgb, W, H, t, threshold, ink))
          << "round " << round << " threshold " << threshold << " template " << tw << "x" << th;
    }
  }
}

TEST(ScreenSearch, EdgesAndSuppressionDistances) {
  const ColorSpec ink{0, 0, 0, 0, 0, 0};
  Bytes frame(200 * 80 * 3, 255);
  auto plant = [&](std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t i = 0; i < 12; ++i)
      for (std::uint32_t j = 0; j < 10; ++j) std::fill_n(frame.begin() + 3 * ((y + i) * 200 + x + j), 3, 0);
  };
  const auto block = tmpl("#", box(10, 12));
  EXPECT_TRUE(search_on_screen(frame, 200, 80, tmpl("|", box(1, 12)), 0.5f, ink).empty());
  EXPECT_TRUE(search_on_screen(frame, 8, 80, block, 0.5f, ink).empty());
  EXPECT_TRUE(search_on_screen(frame, 200, 80, tmpl(" ", Art{Bytes(120, 0), 10, 12}), 0.0f, ink).empty())
      << "a window of no ink is never found";
  plant(100, 50);
  plant(150, 20);
  const auto found = search_on_screen(frame, 200, 80, block, 1.0f, ink);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (SearchResult{150, 20, 10, 12, 1.0f}));
  EXPECT_EQ(found[1], (SearchResult{100, 50, 10, 12, 1.0f}));
  // Near an exact find at (100, 50) weaker windows are suppressed up to 4 columns away, not at 5.
  const auto loose = search_on_screen(frame, 200, 80, block, 0.3f, ink);
  for (const auto& r : loose) {
    if (r.x == 100 && r.y == 50) continue;
    EXPECT_FALSE(std::abs(int(r.x) - 100) < 5 && std::abs(int(r.y) - 50) < 6) << r.x << "," << r.y;
  }
  EXPECT_TRUE(std::ranges::any_of(loose, [](auto& r) { return r.x == 105 && r.y == 50; }));
}

TEST(RegionAnalysis, BackgroundTextAndTolerances) {
  Bytes rgb;
  for (int i = 0; i < 900; ++i) rgb.insert(rgb.end(), {255, 255, 255});
  for (int i = 0; i < 100; ++i) rgb.insert(rgb.end(), {0, 0, 0});
  auto r = analyze_region(rgb);
  EXPECT_EQ(r.background, (ColorSpec{252, 252, 252, 0, 0, 0}));
  EXPECT_EQ(r.text, (ColorSpec{4, 4, 4, 119, 119, 119}));
  EXPECT_EQ(r.background_count, 900u);
  EXPECT_EQ(r.text_count, 100u);
  r = analyze_region(Bytes(300, 77));
  EXPECT_EQ(r.text_count, 0u);
  EXPECT_EQ(r.text, (ColorSpec{r.background.r, r.background.g, r.background.b, 20, 20, 20}));
  r = analyze_region(Bytes{1, 2});
  EXPECT_EQ(r.text, (ColorSpec{4, 4, 4, 20, 20, 20}));
  EXPECT_EQ(r.background, (ColorSpec{4, 4, 4, 0, 0, 0}));
  EXPECT_EQ(r.background_count + r.text_count, 0u);
  // Two text bins of the same count: the later in the stable order (the higher bin) is the text.
  rgb.clear();
  for (int i = 0; i < 80; ++i) rgb.insert(rgb.end(), {255, 255, 255});
  for (int i = 0; i < 10; ++i) rgb.insert(rgb.end(), {0, 0, 0});
  for (int i = 0; i < 10; ++i) rgb.insert(rgb.end(), {0, 0, 200});
  r = analyze_region(rgb);
  EXPECT_EQ(r.text.b, 204);
}

}  // namespace
}  // namespace velkor::dict_ocr
