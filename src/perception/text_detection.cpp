/*
 * Turns a picture into the detection network's input and the network's first output into text
 * boxes in picture pixels. detect_text drives it: detection_input fixes the scale, the session
 * runs, and the output's shape selects the decoder. Both decoders need that same scale to undo the
 * resizing. Map regions then go through unclip_boxes, while listed boxes are returned as decoded.
 */
#include "perception/text_detection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "perception/numeric.hpp"

namespace velkor::perception {

namespace {

constexpr float kMean[3] = {0.485F, 0.456F, 0.406F};
constexpr float kStd[3] = {0.229F, 0.224F, 0.225F};

// Integer division drops the remainder, so 33 gives 64 / 32 * 32 = 64 while 32 stays 32.
std::uint32_t round_up_32(std::uint32_t v) { return (v + 31U) / 32U * 32U; }

}  // namespace

DetectionInput detection_input(const desktop::RgbaImage& picture) {
  const std::uint32_t w = picture.width, h = picture.height;
  const std::uint32_t m = std::max(w, h);
  // The ratio never exceeds 1, so a small picture is not enlarged by it. For 3840×2160, r is 0.5,
  // the resized picture 1920×1080 and the tensor 1920×1088. The test for 0 avoids a division by
  // zero.
  const float r = m == 0 ? 1.0F : static_cast<float>(std::min(m, kDetectionMaxSide)) / static_cast<float>(m);
  const std::uint32_t nw = std::max(saturate_u32(static_cast<float>(w) * r), 32U);
  const std::uint32_t nh = std::max(saturate_u32(static_cast<float>(h) * r), 32U);
  const std::uint32_t w32 = round_up_32(nw), h32 = round_up_32(nh);

  DetectionInput in{Tensor::zeros({1, 3, h32, w32}), r, nw, nh};
  // An empty picture keeps the zero tensor, before any pixel is touched.
  if (w == 0 || h == 0) return in;
  desktop::RgbaImage scaled;
  if (nw != w || nh != h) scaled = desktop::resize_triangle(picture, nw, nh);
  // The reference avoids copying a picture that already has the right size; `scaled` is declared
  // outside the condition so that it outlives the loops below.
  const desktop::RgbaImage& resized = nw != w || nh != h ? scaled : picture;
  // Channels lie one after another, and the stride includes the padding. With a 1920×1088 tensor a
  // plane is 2088960 values, so row 1 of the second channel starts at 2090880.
  const std::size_t plane = std::size_t{w32} * h32;
  // Each channel's 256 normalised values, worked out once (the same arithmetic per pixel as a table).
  float table[3][256];
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 256; ++v) table[c][v] = (static_cast<float>(v) / 255.0F - kMean[c]) / kStd[c];
  }
  for (std::uint32_t y = 0; y < nh; ++y) {
    const std::uint8_t* p = resized.at(0, y);
    float* rows[3];
    for (int c = 0; c < 3; ++c) rows[c] = in.tensor.data.data() + c * plane + std::size_t{y} * w32;
    // Source pixels are four bytes apart and the fourth is skipped. Columns from nw on and rows
    // from nh on keep their zeros.
    for (std::uint32_t x = 0; x < nw; ++x, p += 4) {
      for (int c = 0; c < 3; ++c) rows[c][x] = table[c][p[c]];
    }
  }
  return in;
}

std::vector<TextBox> decode_probability_map(const Tensor& map, float scale) {
  const auto h = static_cast<std::uint32_t>(map.dims[2]);
  const auto w = static_cast<std::uint32_t>(map.dims[3]);
  const std::size_t n = std::size_t{w} * h;
  std::vector<std::uint8_t> text(n), visited(n, 0);
  // Cells beyond the end of the data stay 0, and a NaN fails the comparison, so neither counts as
  // text.
  for (std::size_t i = 0; i < n && i < map.data.size(); ++i) text[i] = map.data[i] > kTextThreshold ? 1 : 0;

  std::vector<TextBox> boxes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  const auto to_box_edge = [scale](std::uint32_t v) { return saturate_u32(std::max(static_cast<float>(v) / scale, 0.0F)); };
  // A region is found only if one of its pixels lies on this grid; the filling itself then moves
  // pixel by pixel.
  for (std::uint32_t sy = 0; sy < h; sy += kSeedStep) {
    for (std::uint32_t sx = 0; sx < w; sx += kSeedStep) {
      const std::size_t seed = std::size_t{sy} * w + sx;
      if (!text[seed] || visited[seed]) continue;
      // Pixels are marked when pushed, not when popped, so each enters the stack once and `count`
      // is the region's exact size. It also keeps later seeds in the same region from giving a
      // second box.
      visited[seed] = 1;
      stack.assign(1, {sx, sy});
      std::size_t count = 0;
      std::uint32_t xmin = sx, xmax = sx, ymin = sy, ymax = sy;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        ++count;
        xmin = std::min(xmin, x), xmax = std::max(xmax, x), ymin = std::min(ymin, y), ymax = std::max(ymax, y);
        const auto visit = [&](std::uint32_t nx, std::uint32_t ny) {
          const std::size_t i = std::size_t{ny} * w + nx;
          if (text[i] && !visited[i]) {
            visited[i] = 1;
            stack.emplace_back(nx, ny);
          }
        };
        // The coordinates are unsigned, so the edge tests must come before the subtraction, which
        // would wrap at 0.
        if (x > 0) visit(x - 1, y);
        if (x + 1 < w) visit(x + 1, y);
        if (y > 0) visit(x, y - 1);
        if (y + 1 < h) visit(x, y + 1);
      }
      // The size is in map pixels, before division by the scale: a 10×10 region is kept, one of 99
      // pixels dropped. Dropped pixels stay visited.
      if (count < kMinRegionPixels) continue;
      boxes.push_back({to_box_edge(xmin), to_box_edge(ymin), to_box_edge(xmax), to_box_edge(ymax)});
    }
  }
  return boxes;
}

std::vector<TextBox> unclip_boxes(std::vector<TextBox> boxes, std::uint32_t width, std::uint32_t height) {
  // Besides having no room for a box, a zero size would make `width - 1` or `height - 1` below
  // wrap around.
  if (width == 0 || height == 0) return {};
  for (TextBox& b : boxes) {
    const float w = static_cast<float>(b.x2 >= b.x1 ? b.x2 - b.x1 : 0) + 1.0F;
    const float h = static_cast<float>(b.y2 >= b.y1 ? b.y2 - b.y1 : 0) + 1.0F;
    // For a box from (100, 50) to (199, 69), w is 100 and h is 20, so d is 3000 / 240 + 0.5 = 13
    // and the box becomes (87, 37) to (212, 82) if the picture has room.
    const std::uint32_t d = saturate_u32(w * h * kUnclipRatio / (2.0F * (w + h)) + 0.5F);
    b.x1 = b.x1 > d ? b.x1 - d : 0;
    b.y1 = b.y1 > d ? b.y1 - d : 0;
    // The sum is taken in 64 bits because a saturated edge plus d could wrap in 32.
    b.x2 = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{b.x2} + d, width - 1));
    b.y2 = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{b.y2} + d, height - 1));
    // A box lying past the right or bottom edge has only its far side pulled in, so the near side
    // is brought down to meet it and the box is never inverted.
    b.x1 = std::min(b.x1, b.x2);
    b.y1 = std::min(b.y1, b.y2);
  }
  return boxes;
}

std::vector<TextBox> decode_box_list(const Tensor& list, float scale, std::uint32_t width, std::uint32_t height) {
  std::vector<TextBox> boxes;
  const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(list.dims[0], 0));
  // The second test stops at the first row the data does not hold in full.
  for (std::size_t i = 0; i < rows && 6 * i + 5 < list.data.size(); ++i) {
    const float* row = &list.data[6 * i];
    if (row[1] < kMinBoxScore) continue;
    const float x1 = row[2], y1 = row[3], x2 = row[4], y2 = row[5];
    // The choice is made row by row. At a width of 1920 an x of 0.25 becomes 480; a row with an x
    // of 300 at scale 0.5 puts it at 600.
    if (x1 <= 1.0F && y1 <= 1.0F && x2 <= 1.0F && y2 <= 1.0F) {
      const auto fw = static_cast<float>(width), fh = static_cast<float>(height);
      boxes.push_back({saturate_u32(x1 * fw), saturate_u32(y1 * fh), saturate_u32(x2 * fw), saturate_u32(y2 * fh)});
    } else {
      const auto px = [scale](float v) { return saturate_u32(std::max(v / scale, 0.0F)); };
      boxes.push_back({px(x1), px(y1), px(x2), px(y2)});
    }
  }
  return boxes;
}

std::expected<std::vector<TextBox>, std::string> detect_text(OnnxSession& session, const desktop::RgbaImage& picture) {
  DetectionInput in = detection_input(picture);
  // The tensor is moved away here; `in.scale` is a plain float and stays valid for the decoding.
  auto outputs = session.run("x", std::move(in.tensor));
  if (!outputs) {
    switch (outputs.error().stage) {
      case RunError::Stage::Input: return std::unexpected("创建检测输入失败: " + outputs.error().text);
      case RunError::Stage::Run: return std::unexpected("检测推理失败: " + outputs.error().text);
      case RunError::Stage::Output: return std::unexpected("提取检测输出失败: " + outputs.error().text);
    }
  }
  if (outputs->empty()) return std::unexpected(std::string("提取检测输出失败: the model has no output"));
  const Tensor& out = (*outputs)[0];
  // The shape checks guard the decoders, which index `dims` without testing its length.
  if (out.dims.size() == 4 && out.dims[1] == 1) {
    return unclip_boxes(decode_probability_map(out, in.scale), picture.width, picture.height);
  }
  if (out.dims.size() == 2 && out.dims[1] == 6) return decode_box_list(out, in.scale, picture.width, picture.height);
  return std::unexpected(fmt::format("不支持的检测输出维度: {}，预期 (N,6) 或 (1,1,H,W)", dims_text(out.dims)));
}

}  // namespace velkor::perception
