#pragma once
// The two halves of perceiving a saved screenshot, as jobs on the blocking pool: the OCR lines through the
// shared engine and the icons through a detector. Their failures are Tool errors with the user-facing texts.

#include <filesystem>
#include <memory>
#include <vector>

#include "perception/paddle_ocr.hpp"
#include "perception/yolo_detector.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/error.hpp"

namespace velkor::perception {

// The lines of the screenshot with their boxes (PaddleOcr::ocr_with_boxes on the shared engine); an engine
// failure is "PaddleOCR 失败: " and its message.
[[nodiscard]] Result<std::vector<OcrBlock>> screenshot_text_blocks(const std::filesystem::path& screenshot);

// The icons of the screenshot: the file decoded into a fresh primary-display frame for `detector`. A file
// that does not open is "打开图片失败 <path>: <reason>", a detector failure "YOLO 检测失败: " and its text.
[[nodiscard]] Result<std::vector<Element>> screenshot_icons(YoloDetector& detector,
                                                           const std::filesystem::path& screenshot);

// Both on `pool`; the detector is kept alive by the job.
[[nodiscard]] Result<TaskHandle<Result<std::vector<OcrBlock>>>> submit_screenshot_text_blocks(
    BlockingPool& pool, std::filesystem::path screenshot);
[[nodiscard]] Result<TaskHandle<Result<std::vector<Element>>>> submit_screenshot_icons(
    BlockingPool& pool, std::shared_ptr<YoloDetector> detector, std::filesystem::path screenshot);

}  // namespace velkor::perception
