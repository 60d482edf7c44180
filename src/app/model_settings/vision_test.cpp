/*
 * Sends a tiny built-in picture to the configured vision model and reports the result as an
 * outcome instead of an error. The request runs on the calling thread while a helper thread
 * watches the time limit and asks the request to stop when it runs out. The two share a flag pair
 * under one mutex, and the helper is joined before its verdict is read. Failure texts are then
 * sorted into the short kind names the outcome carries.
 */
#include "app/model_settings/vision_test.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/model_settings/model_answer_fields.hpp"
#include "app/settings_service.hpp"
#include "core/texts.hpp"
#include "llm/vision_ocr.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app {

namespace {

// A PNG of one blue pixel at half opacity (RGBA 0, 0, 255, 127), 70 bytes.
constexpr std::string_view kTestPixelBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNgYPhfDwACggF/yWU3jgAAAABJRU5ErkJggg==";
constexpr std::string_view kTestPrompt = "这是一张 1x1 像素的连通性测试图片，请只回复两个字符：OK";
// Counted in characters, not bytes, so a long Chinese reply is not cut inside a UTF-8 sequence.
constexpr std::size_t kShownVisionReplyChars = 80;

}  // namespace

namespace llm_config {

void to_json(Json& j, const VisionTestOutcome& o) { j = ::velkor::records::write_record<model_answer_fields::kVisionTestRec>(o); }

std::string_view vision_error_kind_name(std::string_view error) {
  switch (llm::vision::classify_vision_error_text(error)) {
    case llm::vision::VisionErrorKind::Auth: return "auth";
    case llm::vision::VisionErrorKind::Quota: return "billing";
    case llm::vision::VisionErrorKind::RateLimit: return "rate_limit";
    case llm::vision::VisionErrorKind::ImageTooLarge: return "image_too_large";
    // Falls to the shared return below the switch, which also answers for a value outside the
    // enumerators.
    case llm::vision::VisionErrorKind::Other: break;
  }
  return "other";
}

VisionTestOutcome test_vision_model(const ModelSettingsDeps& deps, std::chrono::milliseconds limit) {
  const std::string data_url = fmt::format("data:image/png;base64,{}", kTestPixelBase64);
  const auto start = std::chrono::steady_clock::now();
  // The read stops when the limit runs out; the timer ends as soon as the read does.
  std::stop_source stop;
  // Guards done and timed_out while both threads run.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool timed_out = false;
  std::thread timer([&] {
    std::unique_lock lock(mutex);
    // wait_for() answers false only when the limit has passed with done still false. The predicate
    // also covers a read that finishes before the timer begins to wait, and spurious wake-ups.
    if (!finished.wait_for(lock, limit, [&] { return done; })) {
      timed_out = true;
      stop.request_stop();
    }
  });
  auto reply =
      llm::vision::vision_ocr_data_url(data_url, kTestPrompt, deps.settings->config_source(), stop.get_token(), deps.opencode);
  {
    // Set under the mutex, so the change cannot fall between the timer's test of done and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_all();
  // After the join no other thread touches timed_out, so it is read below without the lock.
  timer.join();
  // The timeout wins over whatever the read returned, even a reply that came in just after the
  // limit. Seconds are rounded up: 1500 ms gives (1500 + 999) / 1000 = 2, and 120000 ms gives 120.
  if (timed_out) reply = std::unexpected(render(TextCode::SettingsVisionTimedOut, {std::to_string((limit.count() + 999) / 1000)}));
  // Any reply passes the test, one of only white space too (the read itself counts that as no text).
  if (!reply && reply.error().find(llm::vision::kNoTextReply) != std::string::npos) reply = std::string();
  VisionTestOutcome out;
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (reply) {
    out.ok = true;
    out.kind = "ok";
    out.message = std::string(take_chars(trim_white_space(*reply), kShownVisionReplyChars));
    VLOG_INFO("[test_vision_model] ok in {}ms", out.latency_ms);
  } else if (timed_out) {
    // A timeout is not put through the classifier, because its text was written here and not by
    // the image read.
    out.kind = "other";
    out.message = reply.error();
  } else {
    out.kind = std::string(vision_error_kind_name(reply.error()));
    out.message = reply.error();
    VLOG_WARN("[test_vision_model] failed ({}) in {}ms", out.kind, out.latency_ms);
  }
  return out;
}

}  // namespace llm_config

}  // namespace velkor::app
