// The colour and pattern texts the model writes for the colour searches: reading never fails or crashes, a
// colour that reads is written back by its own hexadecimal form unchanged, and both searches over a small
// picture keep to their limits and answer their documented shapes.

#include <string>
#include <vector>

#include "desktop/vision.hpp"
#include "fuzz_check.hpp"

namespace {
std::string fmt_hex(const velkor::desktop::vision::ColorWithDelta& c) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t v : {c.color.r, c.color.g, c.color.b}) out += {kDigits[v >> 4], kDigits[v & 15]};
  out += '-';
  for (const std::uint8_t v : {c.delta.r, c.delta.g, c.delta.b}) out += {kDigits[v >> 4], kDigits[v & 15]};
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::desktop::vision;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);

  for (const auto& c : parse_color_list(input)) {
    const std::string hex = fmt_hex(c);
    const auto again = parse_color_delta(hex);
    FUZZ_CHECK(again && *again == c, "a colour written in its hexadecimal form reads differently");
  }
  const auto points = parse_offsets(input);

  // A 7 × 5 picture painted from the input's own bytes, so colours in the text occur in it.
  constexpr std::uint32_t kW = 7, kH = 5;
  std::vector<std::uint8_t> rgb(kW * kH * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = size > 0 ? data[i % size] : 0;
  static const char* const kOrders[] = {"left_top",          "right_top",          "left_bottom",
                                        "right_bottom",      "column_left_top",    "column_right_top",
                                        "column_left_bottom", "column_right_bottom", "center"};
  const char* order = kOrders[choice % 9];
  const ScanRegion region{static_cast<std::int32_t>(choice % 5) - 1, static_cast<std::int32_t>(choice / 5 % 4) - 1,
                          static_cast<std::int32_t>(choice / 20 % 4), static_cast<std::int32_t>(choice / 80 % 3)};

  std::size_t visited = 0;
  scan(kW, kH, region, order, [&](std::uint32_t x, std::uint32_t y) {
    FUZZ_CHECK(x < kW && y < kH, "a scan left the picture");
    ++visited;
    return true;
  });
  FUZZ_CHECK(visited <= kW * kH, "a scan visited a pixel twice");

  const velkor::Json colours = find_color(rgb, kW, kH, input, region, order);
  FUZZ_CHECK(colours.contains("found") && colours.contains("x") && colours.contains("y"), "a colour answer lacks a key");
  if (colours["found"] == true) FUZZ_CHECK(colours["matches"].size() <= kMaxColorMatches, "too many matches kept");

  const auto split = input.find('\n');
  const std::string_view anchor = input.substr(0, split);
  const std::string_view offsets = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  auto pattern = find_multi_color(rgb, kW, kH, anchor, offsets, region, order, (choice % 11) / 10.0);
  if (pattern) {
    const double ratio = (*pattern)["match_ratio"].get<double>();
    FUZZ_CHECK(ratio >= 0.0 && ratio <= 1.0, "a match ratio outside 0..1");
  } else {
    FUZZ_CHECK(!parse_color_delta(anchor), "a readable anchor was refused");
  }
  (void)points;
  return 0;
}
