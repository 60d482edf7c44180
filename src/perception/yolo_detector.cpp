#include "perception/yolo_detector.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "perception/numeric.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"

namespace velkor::perception {

namespace {

float iou(const Element& a, const Element& b) {
  const float l1 = static_cast<float>(a.x), t1 = static_cast<float>(a.y);
  const float l2 = static_cast<float>(b.x), t2 = static_cast<float>(b.y);
  const float r1 = l1 + static_cast<float>(a.w), b1 = t1 + static_cast<float>(a.h);
  const float r2 = l2 + static_cast<float>(b.w), b2 = t2 + static_cast<float>(b.h);
  const float iw = std::fmax(std::fmin(r1, r2) - std::fmax(l1, l2), 0.0F);  // fmax turns NaN into 0
  const float ih = std::fmax(std::fmin(b1, b2) - std::fmax(t1, t2), 0.0F);
  const float inter = iw * ih;
  const float uni = static_cast<float>(a.w) * static_cast<float>(a.h) + static_cast<float>(b.w) * static_cast<float>(b.h) - inter;
  if (!(uni > 0.0F)) return 0.0F;
  return inter / uni;
}

desktop::DesktopError general(std::string text) { return desktop::DesktopError::other(std::move(text)); }

}  // namespace

std::string_view element_kind_name(ElementKind kind) {
  switch (kind) {
    case ElementKind::Button: return "Button";
    case ElementKind::Input: return "Input";
    case ElementKind::Text: return "Text";
    case ElementKind::Image: return "Image";
    case ElementKind::Icon: return "Icon";
    case ElementKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::vector<Element> decode_anchors(const Tensor& output, std::uint32_t width, std::uint32_t height) {
  std::vector<Element> out;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(output.dims[2], 0));
  if (output.data.size() < 5 * n) return out;
  const float sx = static_cast<float>(width) / 640.0F, sy = static_cast<float>(height) / 640.0F;
  const auto at = [&](std::size_t row, std::size_t j) { return output.data[row * n + j]; };
  for (std::size_t j = 0; j < n; ++j) {
    const float score = at(4, j);
    if (score < kIconMinScore) continue;
    const float bw = at(2, j) * sx, bh = at(3, j) * sy;
    Element e;
    e.x = saturate_i32(std::fmax(at(0, j) * sx - bw / 2, 0.0F));
    e.y = saturate_i32(std::fmax(at(1, j) * sy - bh / 2, 0.0F));
    const float room_w = static_cast<float>(width) - static_cast<float>(e.x);
    const float room_h = static_cast<float>(height) - static_cast<float>(e.y);
    e.w = saturate_u32(std::max(std::isnan(bw) ? room_w : std::min(room_w, bw), 1.0F));
    e.h = saturate_u32(std::max(std::isnan(bh) ? room_h : std::min(room_h, bh), 1.0F));
    e.confidence = score;
    e.kind = ElementKind::Icon;
    out.push_back(e);
  }
  return out;
}

std::vector<Element> suppress_overlaps(const std::vector<Element>& candidates) {
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return candidates[a].confidence > candidates[b].confidence;  // NaN compares false: equal to all
  });
  std::vector<std::uint8_t> kept(candidates.size(), 1);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!kept[order[i]]) continue;
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      if (kept[order[j]] && iou(candidates[order[i]], candidates[order[j]]) > kIconMaxOverlap) kept[order[j]] = 0;
    }
  }
  std::vector<Element> out;
  for (std::size_t i : order) {
    if (kept[i]) out.push_back(candidates[i]);
  }
  return out;
}

Tensor icon_input(const desktop::RgbaImage& frame_image) {
  const desktop::RgbaImage resized = desktop::resize_lanczos3(frame_image, kIconInputSide, kIconInputSide);
  Tensor t = Tensor::zeros({1, 3, kIconInputSide, kIconInputSide});
  const std::size_t plane = std::size_t{kIconInputSide} * kIconInputSide;
  for (std::size_t i = 0; i < plane; ++i) {
    for (int c = 0; c < 3; ++c) t.data[c * plane + i] = resized.pixels[i * 4 + c] / 255.0F;
  }
  return t;
}

desktop::DesktopResult<void> YoloDetector::init() {
  if (*session_.lock()) return {};
  // The model loads without the lock; a second thread loading at the same time stores its own over it.
  const auto dir = resolve_vision_models_dir();
  std::error_code ec;
  if (!dir || !std::filesystem::exists(*dir / kIconModelFile, ec)) {
    return std::unexpected(general("[yolo] 未找到 icon_detect.onnx 模型文件"));
  }
  const auto path = *dir / kIconModelFile;
  VLOG_INFO("[yolo] 加载 ONNX 模型: {}", path.string());
  auto session = OnnxSession::load(path);
  if (!session) return std::unexpected(general("[yolo] 加载模型失败: " + session.error()));
  for (const auto& in : session->inputs()) VLOG_DEBUG("[yolo] input: name={}, type={}", in.name, in.type);
  for (const auto& out : session->outputs()) VLOG_DEBUG("[yolo] output: name={}, type={}", out.name, out.type);
  *session_.lock() = std::make_unique<OnnxSession>(std::move(*session));
  VLOG_INFO("[yolo] 模型加载完成");
  return {};
}

desktop::DesktopResult<std::vector<Element>> YoloDetector::detect(const desktop::Frame& frame) {
  if (!*session_.lock()) {
    if (auto ready = init(); !ready) {
      VLOG_WARN("[yolo] detect 跳过（模型未加载）: {}", ready.error().display());
      return std::vector<Element>{};
    }
  }
  const desktop::RgbaImage& image = frame.image;
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return std::unexpected(general("[yolo] 无效的帧像素数据"));
  }
  const Tensor input = icon_input(image);

  std::vector<Element> candidates;
  {
    auto session = session_.lock();
    if (!*session) return std::vector<Element>{};
    OnnxSession& s = **session;
    if (s.inputs().empty() || s.outputs().empty()) {
      return std::unexpected(general("[yolo] 模型没有输入或输出"));
    }
    auto outputs = s.run(s.inputs()[0].name, input);
    if (!outputs) {
      switch (outputs.error().stage) {
        case RunError::Stage::Input: return std::unexpected(general("[yolo] 创建输入 tensor 失败: " + outputs.error().text));
        case RunError::Stage::Run: return std::unexpected(general("[yolo] 推理失败: " + outputs.error().text));
        case RunError::Stage::Output: return std::unexpected(general("[yolo] 提取输出 array 失败: " + outputs.error().text));
      }
    }
    if (outputs->empty()) return std::unexpected(general(fmt::format("[yolo] 输出 '{}' 未找到", s.outputs()[0].name)));
    const Tensor& out = (*outputs)[0];
    if (out.dims.size() != 3 || out.dims[1] < 5) {
      VLOG_WARN("[yolo] 非预期输出形状: {}", dims_text(out.dims));
      return std::vector<Element>{};
    }
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(out.dims[2], 0));
    float max_score = 0;
    std::size_t above = 0;
    for (std::size_t j = 0; j < n && 4 * n + j < out.data.size(); ++j) {
      const float score = out.data[4 * n + j];
      max_score = std::fmax(max_score, score);
      if (score >= kIconMinScore) ++above;
    }
    VLOG_INFO("[yolo] 推理完成: shape={}, max_conf={:.3f}, >{:.2f}={}", dims_text(out.dims), max_score, kIconMinScore,
              above);
    candidates = decode_anchors(out, image.width, image.height);
  }
  std::vector<Element> kept = suppress_overlaps(candidates);
  VLOG_DEBUG("[yolo] 检测完成: {} 候选 → {} 个元素 (NMS)", candidates.size(), kept.size());
  return kept;
}

}  // namespace velkor::perception
