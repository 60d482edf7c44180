#pragma once
// Colour and multi-colour search over RGB pictures (three bytes a pixel, rows top to bottom). The colour
// texts come from the model: "59,130,246[,dr,dg,db]" or "[#]3B82F6[-0A0A0A]", alternatives joined by "|";
// a pattern is an anchor colour and "dx|dy|[!]colour" points joined by ",". Answers are JSON in frame
// pixels; texts that do not read are dropped, never errors, except an anchor that does not read.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::desktop::vision {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct ColorWithDelta {
  Rgb color;
  Rgb delta;
  bool operator==(const ColorWithDelta&) const = default;
  bool matches(const std::uint8_t* px) const {
    const auto near = [](std::uint8_t v, std::uint8_t c, std::uint8_t d) { return (v > c ? v - c : c - v) <= d; };
    return near(px[0], color.r, delta.r) && near(px[1], color.g, delta.g) && near(px[2], color.b, delta.b);
  }
};

// One offset point of a pattern, relative to the anchor pixel.
struct Pt {
  std::int32_t dx = 0, dy = 0;
  ColorWithDelta color;
  bool must_match = true;  // false: the point must not have the colour ("!")
  bool operator==(const Pt&) const = default;
};

std::optional<Rgb> parse_color_hex(std::string_view text);
std::optional<ColorWithDelta> parse_color_delta(std::string_view text);
// The "|" alternatives that read, in order.
std::vector<ColorWithDelta> parse_color_list(std::string_view text);
// The "," points that read, in order.
std::vector<Pt> parse_offsets(std::string_view text);

// A sub-rectangle of the picture; a zero width (height) means every column (row).
struct ScanRegion {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Visits the pixels of the region in the named order ("left_top", "right_top", "left_bottom",
// "right_bottom", the four "column_" orders, "center"; any other text is "left_top") until `visit` answers
// false. Every pixel of the region is visited at most once. A stop request ends the scan at the start of
// its next row, column or ring.
void scan(std::uint32_t width, std::uint32_t height, ScanRegion region, std::string_view direction,
          const std::function<bool(std::uint32_t x, std::uint32_t y)>& visit, const std::stop_token& stop = {});

inline constexpr std::size_t kMaxColorMatches = 1000;

// {found, x, y, matches: [{x, y, r, g, b, target}], truncated}; without any colour {found false, x 0, y 0}.
// A stopped search answers what it held when it stopped; its caller knows it was stopped.
Json find_color(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::string_view color,
                ScanRegion region = {}, std::string_view direction = "left_top", const std::stop_token& stop = {});

// {found, x, y, match_ratio}; the Tool error "invalid anchor color" when the anchor does not read.
Result<Json> find_multi_color(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                              std::string_view anchor, std::string_view offsets, ScanRegion region = {},
                              std::string_view direction = "left_top", double min_match_ratio = 0.9,
                              const std::stop_token& stop = {});

}  // namespace velkor::desktop::vision
