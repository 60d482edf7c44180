#include "perception/text_recognition.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "perception/numeric.hpp"
#include "utils/log.hpp"

namespace velkor::perception {

std::uint32_t line_input_width(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return 0;
  const float tw = static_cast<float>(width) * (static_cast<float>(kLineHeight) / static_cast<float>(height));
  return std::min(saturate_u32(tw), kLineMaxWidth);
}

Tensor line_input(const desktop::RgbaImage& line) {
  const std::uint32_t tw = line_input_width(line.width, line.height);
  const std::uint32_t columns = std::max(kLineMinTensorWidth, (tw + 7U) / 8U * 8U);
  Tensor t = Tensor::zeros({1, 3, kLineHeight, columns});
  if (tw == 0) return t;
  const desktop::RgbaImage resized = desktop::resize_triangle(line, tw, kLineHeight);
  const std::size_t plane = std::size_t{kLineHeight} * columns;
  for (std::uint32_t y = 0; y < kLineHeight; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint8_t* p = resized.at(x, y);
      for (int c = 0; c < 3; ++c) t.data[c * plane + std::size_t{y} * columns + x] = (p[c] / 255.0F - 0.5F) * 2.0F;
    }
  }
  return t;
}

std::string ctc_greedy_decode(const Tensor& scores, const std::vector<std::string>& keys) {
  const std::size_t steps = scores.dims[0] < 1 ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(scores.dims[1], 0));
  const std::size_t classes = static_cast<std::size_t>(std::max<std::int64_t>(scores.dims[2], 0));
  std::string text;
  std::size_t previous = std::numeric_limits<std::size_t>::max();
  for (std::size_t t = 0; t < steps && (t + 1) * classes <= scores.data.size(); ++t) {
    const float* row = &scores.data[t * classes];
    std::size_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < classes; ++k) {
      if (row[k] > best_score) {
        best_score = row[k];
        best = k;
      }
    }
    if (best != 0 && best != previous) {
      if (best == classes - 1) {
        text += ' ';
      } else if (best <= keys.size()) {
        text += keys[best - 1];
      }
    }
    previous = best;
  }
  return text;
}

std::expected<std::string, std::string> recognize_line(OnnxSession& session, const desktop::RgbaImage& line,
                                                      const std::vector<std::string>& keys) {
  if (line.width == 0 || line.height == 0) return std::string();
  auto outputs = session.run("x", line_input(line));
  if (!outputs) {
    switch (outputs.error().stage) {
      case RunError::Stage::Input: return std::unexpected("创建识别输入失败: " + outputs.error().text);
      case RunError::Stage::Run: return std::unexpected("识别推理失败: " + outputs.error().text);
      case RunError::Stage::Output: return std::unexpected("提取识别输出失败: " + outputs.error().text);
    }
  }
  if (outputs->empty()) return std::unexpected(std::string("提取识别输出失败: the model has no output"));
  const Tensor& out = (*outputs)[0];
  if (out.dims.size() != 3) return std::unexpected("不支持的识别输出维度: " + dims_text(out.dims));
  VLOG_DEBUG("[OCR DEBUG] seq_len={}, num_classes={}, char_dict.len={}", out.dims[1], out.dims[2], keys.size());
  // The margins of the crop and the padding to its right are read as spaces now and then; a line's text
  // carries none at its ends.
  std::string text = ctc_greedy_decode(out, keys);
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace velkor::perception
