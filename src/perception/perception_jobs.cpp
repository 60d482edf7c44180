/*
 * Loads a saved screenshot for text reading or icon detection, either on the calling thread or as
 * a pool job. The submit functions capture their arguments and run the synchronous ones, so the
 * outer Result reports the submission and the inner one the work itself. The two halves pass
 * nothing to each other here, so neither has to run first.
 */
#include "perception/perception_jobs.hpp"

#include <chrono>

#include <fmt/format.h>

#include "imaging/codec.hpp"
#include "utils/fs.hpp"
#include "utils/uuid.hpp"

namespace velkor::perception {

Result<std::vector<OcrBlock>> screenshot_text_blocks(const std::filesystem::path& screenshot) {
  auto blocks = PaddleOcr::with_engine([&](PaddleOcr& engine) { return engine.ocr_with_boxes(screenshot); });
  if (!blocks) return std::unexpected(VelkorError::tool("PaddleOCR 失败: " + blocks.error()));
  return std::move(*blocks);
}

Result<std::vector<Element>> screenshot_icons(YoloDetector& detector, const std::filesystem::path& screenshot) {
  // Reading and decoding share this text, so only the reason after the path tells the two failures
  // apart.
  const auto failed = [&](const std::string& why) {
    return std::unexpected(VelkorError::tool(fmt::format("打开图片失败 {}: {}", screenshot.string(), why)));
  };
  auto bytes = read_file_bytes(screenshot);
  if (!bytes) return failed(bytes.error().to_string());
  auto decoded = imaging::decode_image(*bytes);
  if (!decoded) return failed(decoded.error());
  desktop::Frame frame;
  frame.id = new_uuid_v4();
  frame.image.width = decoded->width;
  frame.image.height = decoded->height;
  frame.image.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
  frame.scope = desktop::PrimaryDisplay{};
  // This is the moment of decoding, not the time the screenshot was taken.
  frame.captured_at = std::chrono::system_clock::now();
  frame.from_window = false;
  auto icons = detector.detect(frame);
  if (!icons) return std::unexpected(VelkorError::tool("YOLO 检测失败: " + icons.error().display()));
  return std::move(*icons);
}

Result<TaskHandle<Result<std::vector<OcrBlock>>>> submit_screenshot_text_blocks(BlockingPool& pool,
                                                                               std::filesystem::path screenshot) {
  // The closure owns the path, so the job does not depend on the caller's copy outliving it.
  return pool.submit([screenshot = std::move(screenshot)] { return screenshot_text_blocks(screenshot); });
}

Result<TaskHandle<Result<std::vector<Element>>>> submit_screenshot_icons(BlockingPool& pool,
                                                                        std::shared_ptr<YoloDetector> detector,
                                                                        std::filesystem::path screenshot) {
  // The detector must not be null, since the job dereferences it. The closure is const, yet a
  // const shared_ptr still gives the non-const YoloDetector& that screenshot_icons takes.
  return pool.submit([detector = std::move(detector), screenshot = std::move(screenshot)] {
    return screenshot_icons(*detector, screenshot);
  });
}

}  // namespace velkor::perception
