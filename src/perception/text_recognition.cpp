#include "perception/text_recognition.hpp"

#include <algorithm>
#include <limits>
#include <utility>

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

namespace {

constexpr std::size_t kNoClass = std::numeric_limits<std::size_t>::max();

// The text a class gives where it is emitted.
void append_class(std::string& text, std::size_t k, std::size_t classes, const std::vector<std::string>& keys) {
  if (k == classes - 1) {
    text += ' ';
  } else if (k <= keys.size()) {
    text += keys[k - 1];
  }
}

// What steps t and t + 1 emit, in order and packed to the front (kNoClass for nothing), when step t holds
// `here` between `before` (step t − 1) and `after` (step t + 1, kNoClass past the end): a class is emitted
// when it is no blank and differs from the step before. A space counts only with letters on both sides
// (`inner_here`, `inner_after`): the line's text is trimmed. The other steps emit the same whatever step t
// holds, so two choices for step t give the same text exactly when these agree.
std::pair<std::size_t, std::size_t> emitted(std::size_t before, std::size_t here, std::size_t after, std::size_t space,
                                            bool inner_here, bool inner_after) {
  std::size_t first = here != 0 && here != before ? here : kNoClass;
  std::size_t second = after != kNoClass && after != 0 && after != here ? after : kNoClass;
  if (first == space && !inner_here) first = kNoClass;
  if (second == space && !inner_after) second = kNoClass;
  if (first == kNoClass) return {second, kNoClass};
  return {first, second};
}

}  // namespace

LineReading ctc_greedy_reading(const Tensor& scores, const std::vector<std::string>& keys) {
  const std::size_t steps = scores.dims[0] < 1 ? 0 : static_cast<std::size_t>(std::max<std::int64_t>(scores.dims[1], 0));
  const std::size_t classes = static_cast<std::size_t>(std::max<std::int64_t>(scores.dims[2], 0));
  const std::size_t usable = classes == 0 ? 0 : std::min(steps, scores.data.size() / classes);
  // Per step the best class and the runner-up (kNoClass when no other class has a number).
  std::vector<std::size_t> best(usable, 0), second(usable, kNoClass);
  for (std::size_t t = 0; t < usable; ++t) {
    const float* row = &scores.data[t * classes];
    std::size_t first = kNoClass, next = kNoClass;
    float first_score = -std::numeric_limits<float>::infinity(), next_score = first_score;
    for (std::size_t k = 0; k < classes; ++k) {
      if (row[k] > first_score) {
        next = first;
        next_score = first_score;
        first = k;
        first_score = row[k];
      } else if (row[k] > next_score) {
        next = k;
        next_score = row[k];
      }
    }
    // A step of NaN alone is the blank.
    best[t] = first == kNoClass ? 0 : first;
    second[t] = next;
  }
  const std::size_t space = classes - 1;
  // letters[t]: the letters (no spaces) the best path emits before step t.
  std::vector<std::size_t> letters(usable + 1, 0);
  for (std::size_t t = 0; t < usable; ++t) {
    const bool letter = best[t] != 0 && best[t] != space && (t == 0 || best[t] != best[t - 1]);
    letters[t + 1] = letters[t] + (letter ? 1 : 0);
  }
  // Whether a space at step u has letters before it and after it.
  const auto inner = [&](std::size_t u) { return u < usable && letters[u] > 0 && letters[usable] > letters[u + 1]; };
  LineReading reading;
  std::size_t previous = kNoClass;
  for (std::size_t t = 0; t < usable; ++t) {
    if (best[t] != 0 && best[t] != previous) append_class(reading.text, best[t], classes, keys);
    if (second[t] != kNoClass) {
      const std::size_t after = t + 1 < usable ? best[t + 1] : kNoClass;
      const float score = scores.data[t * classes + second[t]];
      if (score > reading.doubt && emitted(previous, best[t], after, space, inner(t), inner(t + 1)) !=
                                       emitted(previous, second[t], after, space, inner(t), inner(t + 1))) {
        reading.doubt = score;
      }
    }
    previous = best[t];
  }
  return reading;
}

std::string ctc_greedy_decode(const Tensor& scores, const std::vector<std::string>& keys) {
  return ctc_greedy_reading(scores, keys).text;
}

std::expected<LineReading, std::string> read_line(OnnxSession& session, const desktop::RgbaImage& line,
                                                  const std::vector<std::string>& keys) {
  if (line.width == 0 || line.height == 0) return LineReading{};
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
  LineReading reading = ctc_greedy_reading(out, keys);
  const std::size_t first = reading.text.find_first_not_of(' ');
  if (first == std::string::npos) {
    reading.text.clear();
  } else {
    reading.text = reading.text.substr(first, reading.text.find_last_not_of(' ') - first + 1);
  }
  return reading;
}

std::expected<std::string, std::string> recognize_line(OnnxSession& session, const desktop::RgbaImage& line,
                                                      const std::vector<std::string>& keys) {
  auto reading = read_line(session, line, keys);
  if (!reading) return std::unexpected(std::move(reading.error()));
  return std::move(reading->text);
}

}  // namespace velkor::perception
