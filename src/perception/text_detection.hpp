#pragma once
// Finding text lines: the detection network's input tensor for a picture and the decoding of its output,
// either a text probability map [1, 1, H, W] or a ready-made box list [N, 6].

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "desktop/image.hpp"
#include "perception/onnx_session.hpp"

namespace velkor::perception {

// Left, top, right, bottom in pixels of the picture; boxes from a probability map have inclusive right and
// bottom edges.
struct TextBox {
  std::uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const TextBox&) const = default;
};

// The longer side the network sees at most: a full-HD screen is read at its own size. Brought down to 960,
// interface text of 13 pixels reached the network 6 or 7 pixels tall, below the sizes it finds reliably:
// on grey or light text the map broke into pieces too small to keep, so parts of lines were never read,
// and its regions came out as tall as the lines, so the grown boxes framed the text at twice its height
// and the recogniser, given too few steps a letter, ran doubled letters into one. Larger pictures (a 4K
// screen draws its text twice as large) are still brought down, which bounds the network's memory.
// Measured over the OCR benchmark's screen pages (13 and 16 pixels), a longer side of 960 misread 2.3% of
// the Latin characters and 0.55% of the Chinese ones, against 0.04% and 0.41% at 1920.
inline constexpr std::uint32_t kDetectionMaxSide = 1920;
inline constexpr float kTextThreshold = 0.3F;
inline constexpr std::uint32_t kSeedStep = 4;
inline constexpr std::size_t kMinRegionPixels = 100;
inline constexpr float kMinBoxScore = 0.5F;

struct DetectionInput {
  Tensor tensor;   // [1, 3, H32, W32]: the resized picture at the top left, normalised, zeros around it
  float scale;     // r: resized size / picture size
  std::uint32_t width, height;  // the resized size
};

// The picture (alpha ignored) scaled so its longer side is at most 1920, each side at least 32, padded to
// multiples of 32 and normalised with the ImageNet mean and deviation.
DetectionInput detection_input(const desktop::RgbaImage& picture);

// Regions of the thresholded map found from the step-4 seed grid by 4-connected filling, of at least 100
// pixels, as boxes divided by `scale`, in the order found. `map` is [1, 1, H, W].
std::vector<TextBox> decode_probability_map(const Tensor& map, float scale);

// The detector marks a shrunk kernel of each text line (DB: shrunk by d = area × (1 − 0.4²) / perimeter), so
// a region's box cuts through the glyphs' edges. Each box is grown back by d' = area × 1.5 / perimeter on
// every side (DB's unclip ratio, over the box's inclusive width and height), rounded to the nearest pixel
// and kept inside the picture of `width` × `height`. The found region alone, with only the read margin
// around it, cuts the tops and bottoms off the glyphs: over the OCR benchmark's corpus a fifth of the Latin
// and half of the Chinese characters on lines were misread that way, against 0.03% and 0.4% grown back.
inline constexpr float kUnclipRatio = 1.5F;
std::vector<TextBox> unclip_boxes(std::vector<TextBox> boxes, std::uint32_t width, std::uint32_t height);

// Rows [unused, score, x1, y1, x2, y2] with a score of at least 0.5 (NaN kept); coordinates all at most 1 are
// fractions of the picture (`width` × `height`), others network pixels divided by `scale`. `list` is [N, 6].
std::vector<TextBox> decode_box_list(const Tensor& list, float scale, std::uint32_t width, std::uint32_t height);

// Runs the detection network on the picture and decodes its first output (map regions grown back by
// unclip_boxes). Errors are the user-facing texts.
[[nodiscard]] std::expected<std::vector<TextBox>, std::string> detect_text(OnnxSession& session,
                                                                          const desktop::RgbaImage& picture);

}  // namespace velkor::perception
