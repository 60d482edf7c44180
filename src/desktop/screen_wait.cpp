// The client's waits on the screen and its one-shot colour searches: capture, reduce to RGB, compare or
// search, and move what was found from frame pixels to screen points.

#include <chrono>

#include "desktop/client.hpp"
#include "desktop/vision.hpp"

namespace velkor::desktop {
namespace {

// Durations the caller gives, capped at about 31 years so that adding one to the clock cannot overflow.
std::chrono::milliseconds ms(std::uint64_t v) {
  constexpr std::uint64_t kMax = 1'000'000'000'000;
  // The cap must come before the cast: the largest unsigned value would otherwise turn into -1 and
  // put the deadline in the past.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(v, kMax)));
}


}  // namespace

// Polls until the condition holds, the time is up or a stop is requested. Running out of time is
// an ordinary answer with met false; a failed capture or a stop is an error.
Result<Json> DesktopClient::wait_for(std::string_view condition, const Json* region,
                                     std::optional<std::string_view> color, std::uint64_t timeout_ms,
                                     std::uint64_t interval_ms, std::uint64_t stable_ms, std::stop_token stop,
                                     const Clock& clock) const {
  // The floor keeps an interval of 0 from turning the loop into continuous capturing.
  const std::uint64_t interval = std::max(interval_ms, kMinWaitIntervalMs);
  // Stillness can only be judged between two polls, so the window is at least one interval:
  // stable_ms 0 with an interval of 500 waits for 500.
  const std::uint64_t stable_window = std::max(stable_ms, interval);
  const auto deadline = clock.now() + ms(timeout_ms);
  const bool is_change = condition == "change", is_stable = condition == "stable", is_color = condition == "color";
  // Nothing is captured for these: they are answered at the first poll.
  if (!is_change && !is_stable && !is_color) {
    return result_err("未知 wait_for condition: " + std::string(condition));
  }
  if (is_color && !color) return fail(VelkorError::tool("wait_for condition=color 需要 color 参数"));
  const RegionParts parts = region_parts(region);
  const Json region_answer{{"x", parts.x}, {"y", parts.y}};

  std::vector<std::uint8_t> baseline;
  // The baseline is taken once, before the first poll, and is never renewed: later frames are
  // compared with the starting picture, not with the one before. The deadline is already running,
  // so this capture uses up part of the timeout.
  if (is_change) {
    auto first = capture_region_frame(region);
    if (!first) return fail(first.error());
    baseline = frame_to_rgb(first->frame);
  }
  std::vector<std::uint8_t> previous;
  bool have_previous = false;
  Clock::Steady::time_point last_difference{};
  std::uint64_t polls = 0;
  for (;;) {
    ++polls;
    const bool expired = clock.now() >= deadline;  // taken before the capture: the last poll still counts
    auto shot = capture_region_frame(region);
    if (!shot) return fail(shot.error());
    std::vector<std::uint8_t> rgb = frame_to_rgb(shot->frame);
    if (is_color) {
      Json answer = vision::find_color(rgb, shot->frame.image.width, shot->frame.image.height, *color, {}, "left_top");
      auto found = answer.find("found");
      if (found != answer.end() && found->is_boolean() && found->get<bool>()) {
        answer = rebase_region_coords(std::move(answer), shot->origin.x, shot->origin.y);
        const auto coord = [&](const char* key) { return answer.contains(key) ? answer[key] : Json(0); };
        return result_ok(Json{{"met", true}, {"condition", condition}, {"polls", polls}, {"x", coord("x")}, {"y", coord("y")}});
      }
    } else if (is_change) {
      // An exact comparison, so one channel of one pixel differing by 1 already counts as a
      // change.
      if (rgb != baseline) {
        return result_ok(Json{{"met", true}, {"condition", condition}, {"polls", polls}, {"region", region_answer}});
      }
    } else {
      // The first poll has nothing to compare with and counts as different, which starts the
      // window. Each later difference restarts it. With a window of 500 and equal frames at 0,
      // 200, 400 and 600 ms, the fourth poll answers.
      const bool same = have_previous && rgb == previous;
      if (same && clock.now() - last_difference >= ms(stable_window)) {
        return result_ok(Json{{"met", true}, {"condition", condition}, {"polls", polls}, {"stable_ms", stable_window},
                              {"region", region_answer}});
      }
      if (!same) last_difference = clock.now();
      previous = std::move(rgb);
      have_previous = true;
    }
    // Tested after the comparison, so a condition that holds on the last poll is still reported as
    // met. A timeout of 0 gives exactly one poll for color and stable, and for change one poll
    // after the baseline.
    if (expired) {
      return result_ok(Json{{"met", false}, {"condition", condition}, {"polls", polls}, {"timeout_ms", timeout_ms}});
    }
    // The sleep is not shortened to the time left. With a timeout of 1000 and an interval of 400,
    // polls fall near 0, 400, 800 and 1200 ms, and the last of them answers.
    if (!clock.sleep_for(ms(interval), stop) || stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  }
}

Result<Json> DesktopClient::find_color(const Json* region, std::string_view color,
                                       std::optional<std::string_view> direction, std::stop_token stop) const {
  if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  auto shot = capture_region_frame(region);
  if (!shot) return fail(shot.error());
  const auto rgb = frame_to_rgb(shot->frame);
  Json answer = vision::find_color(rgb, shot->frame.image.width, shot->frame.image.height, color, {},
                                   direction.value_or("left_top"), stop);
  // The search returns normally when stopped, with whatever it had found so far. This test keeps
  // such a partial list from being answered as a complete one.
  if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  return rebase_region_coords(std::move(answer), shot->origin.x, shot->origin.y);
}

// Looks for an anchor pixel whose offset points agree well enough. The default ratio of 0.9 needs
// every point for patterns of up to nine, as 8 of 9 is 0.889; with ten points one may miss.
Result<Json> DesktopClient::find_multi_color(const Json* region, std::string_view anchor, std::string_view offsets,
                                             std::optional<double> min_match_ratio,
                                             std::optional<std::string_view> direction, std::stop_token stop) const {
  if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  auto shot = capture_region_frame(region);
  if (!shot) return fail(shot.error());
  const auto rgb = frame_to_rgb(shot->frame);
  auto answer = vision::find_multi_color(rgb, shot->frame.image.width, shot->frame.image.height, anchor, offsets, {},
                                         direction.value_or("left_top"), min_match_ratio.value_or(0.9), stop);
  // Comes before the error test, so a stop takes precedence over an anchor that does not read.
  if (stop.stop_requested()) return fail(VelkorError(AgentError::cancelled()));
  if (!answer) return fail(answer.error());
  return rebase_region_coords(std::move(*answer), shot->origin.x, shot->origin.y);
}

}  // namespace velkor::desktop
