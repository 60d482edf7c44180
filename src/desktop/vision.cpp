/*
 * Turns colour and pattern texts into values and looks for them in an RGB buffer. The parsers
 * build on one another, from digits to a colour with tolerance to lists and offset points, and
 * leave out pieces that do not read. Both searches hand a callback to the same scan, which clips
 * the region, fixes the order of pixels and stops when the callback answers false. The order
 * therefore decides which match is reported first. Nothing is kept between calls, and coordinates
 * stay in frame pixels for the caller to move.
 */
#include "desktop/vision.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::desktop::vision {
namespace {

// Empty pieces are kept and there is at least one piece even for empty text, so parse_color_delta
// may read parts[0] without a test.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// 0 to 255 in decimal, an optional leading "+".
std::optional<std::uint8_t> decimal_byte(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so the value never passes 2559 and a long run of digits cannot
    // overflow. Leading zeros are accepted: "007" is 7.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// A signed 32-bit decimal, an optional sign.
std::optional<std::int32_t> decimal_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Lets the magnitude 2147483648 through because it is valid with a minus sign. The range test
    // after the loop rejects it without one.
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Upper case without "#" or tolerance, so a colour given as "#3b82f6-0A0A0A" is named "3B82F6" in
// the answer.
std::string hex_of(const Rgb& c) { return fmt::format("{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

struct Span {
  std::int64_t begin = 0, end = 0;  // [begin, end)
  bool empty() const { return end <= begin; }
};

// Clips one axis to [0, size). With size 100, start 95 and length 10 give [95, 100), and start 120
// gives the empty [100, 100). A negative start moves to 0 and the length stays, so -5 and 10 give
// [0, 10). A negative length is empty; a zero length takes the whole axis and ignores start.
Span axis(std::int32_t start, std::int32_t length, std::uint32_t size) {
  const std::int64_t n = size;
  if (length == 0) return {0, n};
  const std::int64_t s0 = std::max<std::int64_t>(start, 0);
  const std::int64_t span = std::max<std::int64_t>(std::min<std::int64_t>(n - s0, length), 0);
  return {std::min(s0, n), std::min(s0 + span, n)};
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

}  // namespace

std::optional<Rgb> parse_color_hex(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  // Six digits are the minimum, and only the first six are read.
  if (text.size() < 6) return std::nullopt;
  std::uint8_t channel[3] = {};
  for (int i = 0; i < 3; ++i) {
    const auto hi = hex_digit(text[static_cast<std::size_t>(2 * i)]);
    const auto lo = hex_digit(text[static_cast<std::size_t>(2 * i + 1)]);
    if (!hi || !lo) return std::nullopt;
    channel[i] = static_cast<std::uint8_t>(*hi * 16 + *lo);
  }
  return Rgb{channel[0], channel[1], channel[2]};
}

std::optional<ColorWithDelta> parse_color_delta(std::string_view text) {
  text = trim_white_space(text);
  if (text.find(',') != std::string_view::npos) {
    auto parts = split(text, ',');
    if (parts.size() >= 3) {
      std::uint8_t v[6] = {};
      // With three to five parts only the colour is read and the tolerance stays zero, an exact
      // match. From six parts on, the fourth to sixth are the tolerance per channel.
      const std::size_t used = parts.size() >= 6 ? 6 : 3;
      for (std::size_t i = 0; i < used; ++i) {
        const auto b = decimal_byte(trim_white_space(parts[i]));
        if (!b) return std::nullopt;
        v[i] = *b;
      }
      return ColorWithDelta{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}};
    }
  }
  auto parts = split(text, '-');
  const auto color = parse_color_hex(parts[0]);
  if (!color) return std::nullopt;
  ColorWithDelta out{*color, {}};
  if (parts.size() > 1) {
    // A tolerance that does not read leaves zero, so the colour is kept and must match exactly.
    if (const auto delta = parse_color_hex(parts[1])) out.delta = *delta;
  }
  return out;
}

std::vector<ColorWithDelta> parse_color_list(std::string_view text) {
  std::vector<ColorWithDelta> out;
  for (const auto piece : split(text, '|')) {
    if (auto c = parse_color_delta(piece)) out.push_back(*c);
  }
  return out;
}

// The comma separates points here, so a point's colour has to be in the hex form.
// "10|-5|!3B82F6-0A0A0A" reads as dx 10, dy -5, a colour that must be absent and a tolerance of 10
// per channel.
std::vector<Pt> parse_offsets(std::string_view text) {
  std::vector<Pt> out;
  for (auto piece : split(text, ',')) {
    piece = trim_white_space(piece);
    if (piece.empty()) continue;
    const std::size_t a = piece.find('|');
    if (a == std::string_view::npos) continue;
    const std::size_t b = piece.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    const auto dx = decimal_i32(trim_white_space(piece.substr(0, a)));
    const auto dy = decimal_i32(trim_white_space(piece.substr(a + 1, b - a - 1)));
    std::string_view colour = trim_white_space(piece.substr(b + 1));
    bool must = true;
    if (!colour.empty() && colour.front() == '!') {
      must = false;
      colour.remove_prefix(1);
    }
    const auto c = parse_color_delta(colour);
    if (!dx || !dy || !c) continue;
    out.push_back(Pt{*dx, *dy, *c, must});
  }
  return out;
}

void scan(std::uint32_t width, std::uint32_t height, ScanRegion region, std::string_view direction,
          const std::function<bool(std::uint32_t, std::uint32_t)>& visit, const std::stop_token& stop) {
  const Span cols = axis(region.x, region.width, width);
  const Span rows = axis(region.y, region.height, height);
  // A region wholly outside the picture ends here without a visit, so the callback is only given
  // coordinates inside the picture.
  if (cols.empty() || rows.empty()) return;
  const auto at = [&](std::int64_t x, std::int64_t y) {
    return visit(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  };
  // Rows (or columns) in the outer loop, each axis forwards or backwards.
  const auto lines = [&](bool by_column, bool outer_back, bool inner_back) {
    const Span outer = by_column ? cols : rows;
    const Span inner = by_column ? rows : cols;
    for (std::int64_t i = 0; i < outer.end - outer.begin; ++i) {
      if (stop.stop_requested()) return;
      const std::int64_t o = outer_back ? outer.end - 1 - i : outer.begin + i;
      for (std::int64_t j = 0; j < inner.end - inner.begin; ++j) {
        const std::int64_t n = inner_back ? inner.end - 1 - j : inner.begin + j;
        // In column order the outer index is x, so the arguments swap. Returning here ends the
        // whole scan, because each call of lines is itself returned.
        if (!(by_column ? at(o, n) : at(n, o))) return;
      }
    }
  };
  if (direction == "right_top") return lines(false, false, true);
  if (direction == "left_bottom") return lines(false, true, false);
  if (direction == "right_bottom") return lines(false, true, true);
  if (direction == "column_left_top") return lines(true, false, false);
  if (direction == "column_right_top") return lines(true, true, false);
  if (direction == "column_left_bottom") return lines(true, false, true);
  if (direction == "column_right_bottom") return lines(true, true, true);
  if (direction != "center") return lines(false, false, false);

  // Square rings around the centre: top row, bottom row, then the left and right columns between them.
  const std::int64_t xs = cols.begin, xe = cols.end, ys = rows.begin, ye = rows.end;
  // For an even size this is the pixel right of or below the middle: columns [0, 4) have their
  // centre at 2.
  const std::int64_t cx = (xs + xe) / 2, cy = (ys + ye) / 2;
  if (!at(cx, cy)) return;
  // The longer side is more rings than needed to reach every edge from the centre. Rows and
  // columns that fall outside are skipped below.
  const std::int64_t rings = std::max(xe - xs, ye - ys);
  for (std::int64_t d = 1; d <= rings; ++d) {
    if (stop.stop_requested()) return;
    const std::int64_t rx0 = std::max(cx - d, xs), rx1 = std::min(cx + d, xe - 1);
    for (const std::int64_t y : {cy - d, cy + d}) {
      if (y < ys || y >= ye) continue;
      for (std::int64_t x = rx0; x <= rx1; ++x) {
        if (!at(x, y)) return;
      }
    }
    // The corners were visited with the rows, so the columns start one pixel further in. For d = 1
    // that makes two rows of 3 and two single pixels, the 8 neighbours of the centre, each once.
    const std::int64_t cy0 = std::max(cy - d + 1, ys), cy1 = std::min(cy + d - 1, ye - 1);
    for (const std::int64_t x : {cx - d, cx + d}) {
      if (x < xs || x >= xe) continue;
      for (std::int64_t y = cy0; y <= cy1; ++y) {
        if (!at(x, y)) return;
      }
    }
  }
}

Json find_color(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, std::string_view color,
                ScanRegion region, std::string_view direction, const std::stop_token& stop) {
  const auto colours = parse_color_list(color);
  if (colours.empty()) return Json{{"found", false}, {"x", 0}, {"y", 0}};
  // A buffer too short for the stated size is treated as a 0 by 0 picture, so nothing is read past
  // its end and the answer is found false.
  if (rgb.size() < std::size_t{width} * height * 3) width = height = 0;
  Json matches = Json::array();
  bool truncated = false;
  scan(width, height, region, direction, [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* px = rgb.data() + (std::size_t{y} * width + x) * 3;
    for (const auto& c : colours) {
      if (!c.matches(px)) continue;
      // Tested before adding, so truncated means that a further match exists: exactly 1000 matches
      // leave it false, and the 1001st sets it and ends the scan.
      if (matches.size() >= kMaxColorMatches) {
        truncated = true;
        return false;
      }
      matches.push_back(Json{{"x", x}, {"y", y}, {"r", px[0]}, {"g", px[1]}, {"b", px[2]}, {"target", hex_of(c.color)}});
      // One entry per pixel, named after the first listed colour that matches, even when
      // tolerances overlap.
      break;
    }
    return true;
  }, stop);
  if (matches.empty()) return Json{{"found", false}, {"x", 0}, {"y", 0}, {"matches", Json::array()}};
  // The first match in scan order is copied out before the list is moved into the answer.
  Json out{{"found", true}, {"x", matches[0]["x"]}, {"y", matches[0]["y"]}};
  out["matches"] = std::move(matches);
  out["truncated"] = truncated;
  return out;
}

Result<Json> find_multi_color(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                              std::string_view anchor, std::string_view offsets, ScanRegion region,
                              std::string_view direction, double min_match_ratio, const std::stop_token& stop) {
  const auto anchor_colour = parse_color_delta(anchor);
  if (!anchor_colour) return fail(VelkorError::tool("invalid anchor color"));
  const auto points = parse_offsets(offsets);
  Json empty{{"found", false}, {"x", 0}, {"y", 0}, {"match_ratio", 0.0}};
  if (points.empty()) return empty;
  if (rgb.size() < std::size_t{width} * height * 3) width = height = 0;
  const auto pixel = [&](std::int64_t x, std::int64_t y) { return rgb.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 3; };
  std::optional<Json> found;
  scan(width, height, region, direction, [&](std::uint32_t x, std::uint32_t y) {
    if (!anchor_colour->matches(pixel(x, y))) return true;
    std::size_t count = 0;
    for (const auto& p : points) {
      const std::int64_t px = std::int64_t{x} + p.dx, py = std::int64_t{y} + p.dy;
      if (px < 0 || py < 0 || px >= width || py >= height) {
        // A required point outside the picture rules the anchor out by setting its count to 0,
        // whatever the others gave. A "!" point outside counts as met, since the colour cannot be
        // there.
        if (p.must_match) {
          count = 0;
          break;
        }
        ++count;
        continue;
      }
      // One comparison serves both kinds: a required point counts when the colour matches, a "!"
      // point when it does not.
      if (p.color.matches(pixel(px, py)) == p.must_match) ++count;
    }
    // The anchor itself is not counted, so 3 of 4 points give 0.75. The division is defined
    // because an empty point list has already returned.
    const double ratio = static_cast<double>(count) / static_cast<double>(points.size());
    if (ratio >= min_match_ratio) {
      // Rounding is for the answer only; the threshold was tested on the full ratio, so 2 of 3
      // shows as 0.6667 but fails a minimum of 0.6667.
      found = Json{{"found", true}, {"x", x}, {"y", y}, {"match_ratio", round4(ratio)}};
      return false;
    }
    return true;
  }, stop);
  return found ? std::move(*found) : empty;
}

}  // namespace velkor::desktop::vision
