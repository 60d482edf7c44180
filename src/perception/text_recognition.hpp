#pragma once
// Reading one text line: the recognition network's input for a cropped line and greedy CTC decoding of its
// [1, T, C] output, class 0 being the blank and the last class a space.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "desktop/image.hpp"
#include "perception/onnx_session.hpp"

namespace velkor::perception {

inline constexpr std::uint32_t kLineHeight = 48;
// The network reads a line at any width. Squeezing a long line into 320 columns (the width OpenCV's
// importer needed fixed) makes Latin letters unreadable, so a line keeps its aspect up to five times that;
// shorter lines are padded to 320, the width the recogniser was trained around. Over the OCR benchmark's
// corpus, lines squeezed into 320 columns misread 24% of their Latin characters (0.03% at their aspect).
inline constexpr std::uint32_t kLineMinTensorWidth = 320;
inline constexpr std::uint32_t kLineMaxWidth = 1600;

// The width a line of `width` × `height` is resized to at height 48: its aspect kept, at most 1600; 0 for
// an empty line.
std::uint32_t line_input_width(std::uint32_t width, std::uint32_t height);

// [1, 3, 48, W] with W the resized width rounded up to a multiple of 8, at least 320: the line resized to
// line_input_width × 48 at the left, values (v / 255 − 0.5) × 2, zeros to its right.
Tensor line_input(const desktop::RgbaImage& line);

// Per step the best class (the first of equal scores; NaN never wins); blanks and repeats of the previous
// step's class give nothing, the last class a space, class k the key k − 1 when there is one.
std::string ctc_greedy_decode(const Tensor& scores, const std::vector<std::string>& keys);

// A line's greedy reading and how near it came to another: `doubt` is the highest score of a runner-up
// class at a step where taking it in place of the step's best class would change the text, spaces at its
// ends left out (a different letter, a letter or an inner space lost or gained, two runs of a letter
// joined or split), 0 when no step had such a runner-up. A letter read over several steps with a blank
// beside it is no doubt: either choice gives the same text.
struct LineReading {
  std::string text;
  float doubt = 0.0F;
};
LineReading ctc_greedy_reading(const Tensor& scores, const std::vector<std::string>& keys);

// Runs the recognition network on one cropped line: the decoded text without spaces at its ends, and its
// doubt. Errors are the user-facing texts.
[[nodiscard]] std::expected<LineReading, std::string> read_line(OnnxSession& session, const desktop::RgbaImage& line,
                                                                const std::vector<std::string>& keys);
// The same, the text alone.
[[nodiscard]] std::expected<std::string, std::string> recognize_line(OnnxSession& session,
                                                                    const desktop::RgbaImage& line,
                                                                    const std::vector<std::string>& keys);

}  // namespace velkor::perception
