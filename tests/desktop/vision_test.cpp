// Colour texts as the model writes them, the nine scan orders, the match limit and the pattern search, on
// small RGB buffers built in the test.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/vision.hpp"

namespace velkor::desktop::vision {
namespace {

struct Buffer {
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgb;
  Buffer(std::uint32_t w, std::uint32_t h, Rgb fill = {}) : width(w), height(h), rgb(std::size_t{w} * h * 3) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) set(x, y, fill);
  }
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    auto* p = rgb.data() + (std::size_t{y} * width + x) * 3;
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
};

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

TEST(ColorGrammar, ReadsTheDecimalAndHexadecimalForms) {
  const std::optional<ColorWithDelta> blue = ColorWithDelta{{59, 130, 246}, {0, 0, 0}};
  const std::optional<ColorWithDelta> blue10 = ColorWithDelta{{59, 130, 246}, {10, 10, 10}};
  const std::optional<ColorWithDelta> none;
  struct Case {
    std::string text;
    std::optional<ColorWithDelta> want;
  };
  const Case cases[] = {
      {"59,130,246", blue},
      {"#3B82F6", blue},
      {"  3b82f6  ", blue},
      {"##3B82F6", blue},
      {"3B82F6-0A0A0A", blue10},
      {"3B82F6-0a0a0a-FFFFFF", blue10},
      {"3B82F6-ZZ", blue},
      {"3B82F6ABCDEF", blue},
      {"59,130,246,10", blue},
      {"59,130,246,10,10", blue},
      {"59,130,246,10,10,10", blue10},
      {"59,130,246,10,10,10,99", blue10},
      {" +59 , 130 ,246 ", blue},
      {"3B82F", none},
      {"", none},
      {"#", none},
      {"59,130", none},
      {"256,0,0", none},
      {"-1,0,0", none},
      {"59,130,x", none},
      {"59,130,246,10,10,z", none},
      {"GG82F6", none},
      {"３B82F6", none},
      // Fewer than three comma parts fall back to the hexadecimal form of the whole text.
      {"3B82F6,00", blue},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color_delta(c.text), c.want) << "'" << c.text << "'";
}

TEST(ColorGrammar, ReadsOffsetPointsAndDropsWhatDoesNotRead) {
  const auto points = parse_offsets(" 1|0|FF0000 , 0|1|!00FF00-050505,, a|0|FF0000, 1|2, 3|-4|59,2|+2|#0000FF ");
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0], (Pt{1, 0, {{255, 0, 0}, {0, 0, 0}}, true}));
  EXPECT_EQ(points[1], (Pt{0, 1, {{0, 255, 0}, {5, 5, 5}}, false}));
  EXPECT_EQ(points[2], (Pt{2, 2, {{0, 0, 255}, {0, 0, 0}}, true}));
  EXPECT_TRUE(parse_offsets("").empty());
  EXPECT_TRUE(parse_offsets("99999999999|0|FF0000").empty());
}

// Every pixel of a 4 × 3 buffer matches; the order of the records is the scan order.
TEST(ColorSearch, VisitsEveryPixelOnceInEachScanOrder) {
  const Buffer all_red(4, 3, kRed);
  struct Case {
    std::string direction;
    std::string order;  // "xy" pairs
  };
  const Case cases[] = {
      {"left_top", "00 10 20 30 01 11 21 31 02 12 22 32"},
      {"no_such_order", "00 10 20 30 01 11 21 31 02 12 22 32"},
      {"right_top", "30 20 10 00 31 21 11 01 32 22 12 02"},
      {"left_bottom", "02 12 22 32 01 11 21 31 00 10 20 30"},
      {"right_bottom", "32 22 12 02 31 21 11 01 30 20 10 00"},
      {"column_left_top", "00 01 02 10 11 12 20 21 22 30 31 32"},
      {"column_right_top", "30 31 32 20 21 22 10 11 12 00 01 02"},
      {"column_left_bottom", "02 01 00 12 11 10 22 21 20 32 31 30"},
      {"column_right_bottom", "32 31 30 22 21 20 12 11 10 02 01 00"},
      // The centre (2, 1); ring 1: top row, bottom row, left and right columns; ring 2: the left column.
      {"center", "21 10 20 30 12 22 32 11 31 00 01 02"},
  };
  for (const auto& c : cases) {
    const Json answer = find_color(all_red.rgb, 4, 3, "FF0000", {}, c.direction);
    std::string order;
    for (const auto& m : answer["matches"]) {
      if (!order.empty()) order += ' ';
      order += std::to_string(m["x"].get<int>()) + std::to_string(m["y"].get<int>());
    }
    EXPECT_EQ(order, c.order) << c.direction;
    EXPECT_EQ(answer["x"], answer["matches"][0]["x"]) << c.direction;
    EXPECT_EQ(answer["y"], answer["matches"][0]["y"]) << c.direction;
  }
}

TEST(ColorSearch, KeepsAThousandMatchesAndStopsAtTheNext) {
  for (const std::uint32_t n : {1000u, 1001u}) {
    const Buffer row(n, 1, kRed);
    const Json answer = find_color(row.rgb, n, 1, "FF0000");
    EXPECT_EQ(answer["matches"].size(), 1000u) << n;
    EXPECT_EQ(answer["truncated"], n == 1001u) << n;
  }
}

TEST(ColorSearch, AnswersInItsThreeShapes) {
  Buffer b(3, 2, kBlack);
  b.set(1, 0, {250, 10, 5});
  b.set(2, 1, kGreen);
  const Json found = find_color(b.rgb, 3, 2, "zz|#FF0000-101010|00ff00");
  EXPECT_EQ(found.dump(),
            R"({"found":true,"x":1,"y":0,"matches":[{"x":1,"y":0,"r":250,"g":10,"b":5,"target":"FF0000"},)"
            R"({"x":2,"y":1,"r":0,"g":255,"b":0,"target":"00FF00"}],"truncated":false})");
  EXPECT_EQ(find_color(b.rgb, 3, 2, "0000FF").dump(), R"({"found":false,"x":0,"y":0,"matches":[]})");
  EXPECT_EQ(find_color(b.rgb, 3, 2, "no colour|").dump(), R"({"found":false,"x":0,"y":0})");
  // A region of width 0 spans every column; one that starts past the edge spans none.
  EXPECT_EQ(find_color(b.rgb, 3, 2, "00FF00", {500, 1, 0, 1})["x"], 2);
  EXPECT_EQ(find_color(b.rgb, 3, 2, "00FF00", {5, 0, 2, 2}).dump(), R"({"found":false,"x":0,"y":0,"matches":[]})");
  EXPECT_EQ(find_color(b.rgb, 3, 2, "FF0000-101010", {2, 0, 1, 2})["found"], false);
}

TEST(MultiColorSearch, CountsRequiredAndForbiddenPoints) {
  Buffer b(6, 6, kBlack);
  b.set(1, 1, kWhite);
  b.set(4, 1, kWhite);  // white three to the right of (1, 1)
  b.set(1, 4, kBlack);  // black three below: the forbidden point
  b.set(3, 3, kWhite);
  b.set(5, 3, kRed);
  // (1, 1): the required point matches, the forbidden one does not hold -> ratio 0.5.
  auto half = find_multi_color(b.rgb, 6, 6, "FFFFFF", "3|0|FFFFFF,0|3|!000000", {}, "left_top", 0.5);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->dump(), R"({"found":true,"x":1,"y":1,"match_ratio":0.5})");
  // With ratio 1 no white pixel has both; (4, 1)'s point lies outside -> count 0.
  auto strict = find_multi_color(b.rgb, 6, 6, "FFFFFF", "3|0|FFFFFF,0|3|!000000", {}, "left_top", 1.0);
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->dump(), R"({"found":false,"x":0,"y":0,"match_ratio":0.0})");
  // A forbidden point outside the buffer holds.
  auto outside = find_multi_color(b.rgb, 6, 6, "FFFFFF", "2|0|FF0000,0|9|!FFFFFF", {}, "left_top", 1.0);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->dump(), R"({"found":true,"x":3,"y":3,"match_ratio":1.0})");
  // Ratio 0 takes the first anchor pixel, whatever its points show.
  auto any = find_multi_color(b.rgb, 6, 6, "FFFFFF", "1|1|00FF00", {}, "right_bottom", 0.0);
  ASSERT_TRUE(any);
  EXPECT_EQ((*any)["x"], 3);
  auto thirds = find_multi_color(b.rgb, 6, 6, "FFFFFF", "3|0|FFFFFF,0|1|FFFFFF,0|2|FFFFFF", {}, "left_top", 0.3);
  ASSERT_TRUE(thirds);
  EXPECT_EQ((*thirds)["match_ratio"], 0.3333);
  auto unreadable = find_multi_color(b.rgb, 6, 6, "FFFFFF", "x|0|FFFFFF", {}, "left_top", 0.0);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->dump(), R"({"found":false,"x":0,"y":0,"match_ratio":0.0})");
  auto bad_anchor = find_multi_color(b.rgb, 6, 6, "", "1|0|FFFFFF");
  ASSERT_FALSE(bad_anchor);
  EXPECT_EQ(bad_anchor.error().to_string(), "Tool error: invalid anchor color");
}

}  // namespace
}  // namespace velkor::desktop::vision
