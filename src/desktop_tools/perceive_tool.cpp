// desktop_perceive: the OCR engine and the icon detector on one screenshot at the same time, their boxes
// merged into numbered elements, and for a remembered capture the elements' screen points stored with it,
// once the capture has been checked again after the engines (it may have been spent or replaced meanwhile).

#include <cmath>
#include <limits>

#include "desktop_tools/perception_tools.hpp"
#include "perception/perception_jobs.hpp"
#include "core/texts.hpp"
#include "perception/ui_perception.hpp"
#include "utils/ascii.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::desktop_tools {
namespace fs = std::filesystem;

namespace {

const std::string_view kReplacedDuringPerception = text_pattern(TextCode::DeskCaptureReplaced);

VelkorError tool_error(std::string text) { return VelkorError::tool(std::move(text)); }

struct Centre {
  std::int64_t x = 0, y = 0;
};

Centre image_centre(const perception::UiElement& e) {
  return {std::int64_t{e.rect.x} + static_cast<std::int32_t>(e.rect.w) / 2,
          std::int64_t{e.rect.y} + static_cast<std::int32_t>(e.rect.h) / 2};
}

// The screen point of an element's centre through the capture, when the capture maps it.
std::optional<desktop::Point> screen_centre(const perception::UiElement& e, const desktop::CaptureContext& capture) {
  const Centre c = image_centre(e);
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (c.x < lo || c.x > hi || c.y < lo || c.y > hi) return std::nullopt;
  auto p = capture.screen_point(static_cast<std::int32_t>(c.x), static_cast<std::int32_t>(c.y));
  if (!p) return std::nullopt;
  return *p;
}

Json element_json(const perception::UiElement& e, const std::optional<desktop::CaptureContext>& capture) {
  const Centre c = image_centre(e);
  const Json centre{{"x", c.x}, {"y", c.y}};
  Json screen = nullptr;
  if (capture) {
    if (auto p = screen_centre(e, *capture)) screen = Json{{"x", p->x}, {"y", p->y}};
  }
  const double confidence = static_cast<double>(e.confidence);
  return Json{{"id", e.id},
              {"element_id", e.id},
              {"capture_id", capture ? Json(capture->capture_id()) : Json(nullptr)},
              {"kind", ascii::lower(perception::element_kind_name(e.kind))},
              {"text", e.text ? Json(*e.text) : Json(nullptr)},
              {"rect", Json{{"x", e.rect.x}, {"y", e.rect.y}, {"w", e.rect.w}, {"h", e.rect.h}}},
              {"center", centre},
              {"image_center", centre},
              {"screen_center", std::move(screen)},
              {"confidence", std::isfinite(confidence) ? Json(confidence) : Json(nullptr)},
              {"source", ascii::lower(perception::element_source_name(e.source))}};
}

// The file the model named, held to the file tools' read rules: no NUL byte, and only an existing regular
// file (a pipe or device would never end, and the engines would wait on it).
Result<fs::path> readable_screenshot(const fs::path& image_path) {
  const std::string& text = image_path.native();
  if (text.find('\0') != std::string::npos) return fail(tool_error(render(TextCode::DeskCapturePathUnread, {"path contains a NUL byte"})));
  auto path = desktop::canonical(image_path);
  if (!path) return fail(tool_error(path.error()));
  std::error_code ec;
  const auto status = fs::status(*path, ec);
  if (ec) return fail(tool_error(render(TextCode::DeskCapturePathUnread, {ec.message()})));
  if (!fs::is_regular_file(status)) {
    return fail(tool_error(
        render(TextCode::DeskCapturePathUnread, {std::make_error_code(std::errc::operation_not_supported).message()})));
  }
  return std::move(*path);
}

template <typename T>
Result<T> job_outcome(TaskHandle<JobValue<Result<T>>>& job, TextCode crashed) {
  // The jobs are waited for to their end: the engines cannot be interrupted and their results are cheap
  // to drop. The bound only keeps a wedged engine from holding the call for ever.
  auto outcome = job.get_for(std::chrono::hours(24));
  if (!outcome) return fail(tool_error(render(crashed, {outcome.error().to_string()})));
  return std::move(outcome->value);
}

}  // namespace

Result<Json> perceive(const desktop::DesktopClient& client, const fs::path& image_path, const LookingEnvironment& env) {
  auto path = readable_screenshot(image_path);
  if (!path) return fail(path.error());
  std::optional<desktop::CaptureContext> remembered;
  {
    auto cache = client.state()->captures().lock_checked();
    if (!cache) return fail(tool_error(std::string(kPoisonedLockText)));
    auto found = (*cache)->for_path(*path);
    if (!found) return fail(tool_error(found.error()));
    remembered = std::move(*found);
  }
  if (remembered) {
    if (auto ok = client.validate_capture_context(*remembered); !ok) return fail(ok.error());
  }
  if (!env.pool) return fail(tool_error(std::string(kNoBlockingPool)));

  using Blocks = Result<std::vector<perception::OcrBlock>>;
  using Icons = Result<std::vector<perception::Element>>;
  auto text_job = env.pool->submit([run = env.jobs.text, p = *path] {
    return JobValue<Blocks>{run ? run(p) : perception::screenshot_text_blocks(p)};
  });
  if (!text_job) return fail(text_job.error());
  auto icon_job = env.pool->submit([run = env.jobs.icons, detector = client.state()->detector(), p = *path] {
    if (run) return JobValue<Icons>{run(detector, p)};
    if (!detector) return JobValue<Icons>{std::vector<perception::Element>{}};
    return JobValue<Icons>{perception::screenshot_icons(*detector, p)};
  });
  if (!icon_job) {
    // The text job is already queued; it runs to its end and is dropped.
    return fail(icon_job.error());
  }
  // Both are waited for before either is looked at: one failing does not cut the other short.
  auto blocks = job_outcome(*text_job, TextCode::DeskOcrJobCrashed);
  auto icons = job_outcome(*icon_job, TextCode::DeskYoloJobCrashed);
  if (!blocks) return fail(blocks.error());
  if (!icons) return fail(icons.error());

  const std::vector<perception::UiElement> elements = perception::merge(*blocks, *icons);

  if (remembered) {
    if (auto ok = client.validate_capture_context(*remembered); !ok) return fail(ok.error());
    auto cache = client.state()->captures().lock_checked();
    if (!cache) return fail(tool_error(std::string(kPoisonedLockText)));
    auto now = (*cache)->for_path(*path);
    if (!now) return fail(tool_error(now.error()));
    if (!*now || (*now)->capture_id() != remembered->capture_id()) {
      return desktop::DesktopClient::result_err(kReplacedDuringPerception);
    }
    // Elements whose centre the capture does not map get no point and cannot be targeted later.
    std::vector<desktop::PerceivedElement> points;
    for (const auto& e : elements) {
      if (!screen_centre(e, *remembered)) continue;
      points.push_back(desktop::PerceivedElement{e.id, e.rect.x, e.rect.y, static_cast<std::int32_t>(e.rect.w),
                                                 static_cast<std::int32_t>(e.rect.h)});
    }
    if (auto stored = (*cache)->set_elements(remembered->capture_id(), points); !stored) {
      return fail(tool_error(stored.error()));
    }
  }

  Json list = Json::array();
  for (const auto& e : elements) list.push_back(element_json(e, remembered));
  const std::size_t count = list.size();
  return desktop::DesktopClient::result_ok(Json{{"elements", std::move(list)},
                                                {"capture_id", remembered ? Json(remembered->capture_id()) : Json(nullptr)},
                                                {"capture", remembered ? desktop::to_json(*remembered) : Json(nullptr)},
                                                {"center_coordinate_space", "image"},
                                                {"count", count},
                                                {"ocr_count", blocks->size()},
                                                {"yolo_count", icons->size()}});
}

}  // namespace velkor::desktop_tools
