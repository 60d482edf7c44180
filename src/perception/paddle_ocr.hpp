#pragma once
// The local OCR engine: text detection and line recognition models with their character list, loaded from
// the models folder, and the one engine the process shares behind a lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "desktop/image.hpp"
#include "perception/onnx_session.hpp"
#include "utils/locked.hpp"

namespace velkor::perception {

inline constexpr const char* kDetectionModelFile = "ch_PP-OCRv4_det.onnx";
inline constexpr const char* kRecognitionModelFile = "ch_PP-OCRv4_rec.onnx";
inline constexpr const char* kCharacterListFile = "ch_PP-OCR_keys_v1.txt";
inline constexpr std::size_t kMinCharacterListLines = 100;

// One recognised line and the detector's box around it (not the enlarged crop that was read).
struct OcrBlock {
  std::string text;  // never empty
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const OcrBlock&) const = default;
};

// 8-bit RGB pixels, rows top to bottom.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The character list file's lines: split at "\n" with a "\r" before it dropped, no empty entry for a final
// line break, empty lines in between kept, nothing trimmed.
std::vector<std::string> split_character_list(std::string_view text);

struct TextBox;

// The part of the picture a detected box is read from, kept inside the picture: the box widened by 5% of
// its width at each side and by `vertical_margin` of its height (10% unless asked otherwise) above and
// below. A box without width or height is taken as it is (and reads as nothing).
inline constexpr float kReadingMargin = 0.1F;
desktop::RgbaImage reading_crop(const desktop::RgbaImage& picture, const TextBox& box,
                                float vertical_margin = kReadingMargin);

// Reads the text of a detected box: once from its reading crop, and when that reading came near another
// (its doubt, see LineReading, at least kDoubtfulScore) twice more, from the box with no margin above and
// below and with twice the margin. The recogniser's close calls turn on the crop's exact height (a pixel
// more or less decides "on" against "0n", or a doubled letter against one), while a clear reading stays
// the same at all three; of the three texts the one two of them agree on is kept, the first when all
// differ. Over the OCR benchmark's corpus, boxes read once misread 2 of its 7,218 Latin characters on lines,
// 11 of 2,718 Chinese ones, and on screen pages 4 of 9,624 and 15 of 3,624; read so, none, 9, 2 and 14,
// with a tenth of the lines and a fifth of the screen pages' lines read three times (one line of 40 on
// the benchmark's full-HD screen). Errors are the user-facing texts.
inline constexpr float kDoubtfulScore = 0.1F;
[[nodiscard]] std::expected<std::string, std::string> read_box(OnnxSession& recognition,
                                                              const desktop::RgbaImage& picture, const TextBox& box,
                                                              const std::vector<std::string>& keys);

class EngineSlot;

class PaddleOcr {
 public:
  // Loads the engine from the models folder (resolve_models_dir). Errors are the user-facing texts.
  [[nodiscard]] static std::expected<PaddleOcr, std::string> create();
  // The same from a given folder.
  [[nodiscard]] static std::expected<PaddleOcr, std::string> create_from(const std::filesystem::path& dir);

  // Runs `work` on the shared engine (engine_slot()); its value or a message text.
  template <typename Work>
  static auto with_engine(Work&& work) -> std::invoke_result_t<Work, PaddleOcr&>;

  // All text of an image file, the lines ordered by their top edge and joined by "\n".
  [[nodiscard]] std::expected<std::string, std::string> ocr(const std::filesystem::path& path);
  [[nodiscard]] std::expected<std::string, std::string> ocr_image(const RgbImage& image);
  // The lines of an image file with their boxes, ordered by top edge, then left edge.
  [[nodiscard]] std::expected<std::vector<OcrBlock>, std::string> ocr_with_boxes(const std::filesystem::path& path);

  const std::vector<std::string>& keys() const { return keys_; }

 private:
  struct Line {
    std::uint32_t x1, y1, x2, y2;
    std::string text;
  };
  PaddleOcr(OnnxSession detection, OnnxSession recognition, std::vector<std::string> keys);
  // Detects and reads every line of the picture, in detector order, empty texts dropped.
  [[nodiscard]] std::expected<std::vector<Line>, std::string> read_lines(const desktop::RgbaImage& picture);
  // The lines' texts ordered by top edge (equal tops in detector order), joined by "\n".
  [[nodiscard]] std::expected<std::string, std::string> read_text(const desktop::RgbaImage& picture);

  OnnxSession detection_;
  OnnxSession recognition_;
  std::vector<std::string> keys_;
};

// A lock around an optional engine, filled by the first use that builds one successfully and never emptied.
// Every use, the engine's creation included, runs under the lock.
class EngineSlot {
 public:
  using Factory = std::function<std::expected<PaddleOcr, std::string>()>;
  explicit EngineSlot(Factory make);

  // Runs `work` on the engine (building it first when the slot is empty); the creation's message when the
  // engine cannot be built, and the slot then stays empty.
  template <typename Work>
  auto with(Work&& work) -> std::invoke_result_t<Work, PaddleOcr&>;

 private:
  Factory make_;
  Locked<std::optional<PaddleOcr>> engine_;
};

// The process-wide slot, created on first call, whose engine is built by PaddleOcr::create.
EngineSlot& engine_slot();

template <typename Work>
auto EngineSlot::with(Work&& work) -> std::invoke_result_t<Work, PaddleOcr&> {
  auto engine = engine_.lock();  // a poisoned lock is taken over as it is
  if (!engine->has_value()) {
    auto made = make_();
    if (!made) return std::unexpected(std::move(made.error()));
    engine->emplace(std::move(*made));
  }
  return std::forward<Work>(work)(**engine);
}

template <typename Work>
auto PaddleOcr::with_engine(Work&& work) -> std::invoke_result_t<Work, PaddleOcr&> {
  return engine_slot().with(std::forward<Work>(work));
}

}  // namespace velkor::perception
