// The entry of the looking tools, the four searches as bounded blocking jobs, and the wait under its outer
// limit.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "desktop_tools/arguments.hpp"
#include "desktop_tools/deadline.hpp"
#include "core/texts.hpp"
#include "desktop_tools/envelope.hpp"
#include "desktop_tools/perception_tools.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::desktop_tools {
namespace {

constexpr std::array<std::string_view, 7> kLookingTools = {"desktop_perceive",   "desktop_vision",
                                                           "desktop_find_image", "desktop_find_color",
                                                           "desktop_find_multi_color", "desktop_find_text",
                                                           "desktop_wait_for"};

constexpr std::uint64_t kMaxWaitTimeoutMs = 300000;
// The share of a pattern's points a call without "min_match_ratio" needs: the default its schema shows the model.
constexpr double kDefaultMinMatchRatio = 0.8;

// A number (integer or fraction) as a double; nothing for anything else.
std::optional<double> number_member(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// A non-negative JSON integer; nothing for a fraction, a negative number or another type.
std::optional<std::uint64_t> count_member(const Json& arguments, std::string_view key) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (!value->is_number_unsigned() && value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// The region value as given (copied, so the job owns it), or none.
std::optional<Json> region_of(const Json& arguments) {
  const Json* region = member(arguments, "region");
  return region == nullptr ? std::nullopt : std::optional<Json>(*region);
}

const Json* ptr(const std::optional<Json>& value) { return value ? &*value : nullptr; }

tools::ToolOutcome search_tool(const desktop::DesktopClient& client, std::string_view name, const Json& arguments,
                               const LookingEnvironment& env) {
  if (!env.pool) return std::unexpected(std::string(kNoBlockingPool));
  const std::string label(name.substr(std::string_view("desktop_").size()));
  auto region = region_of(arguments);
  if (name == "desktop_find_image") {
    return run_search_job(*env.pool, label, env.limits.search,
                          [client, region, templates = string_member(arguments, "template_path").value_or(""),
                           threshold = number_member(arguments, "threshold")](std::stop_token stop) {
                            return client.find_image(templates, ptr(region), threshold, stop);
                          });
  }
  if (name == "desktop_find_color") {
    return run_search_job(*env.pool, label, env.limits.search,
                          [client, region, color = string_member(arguments, "color").value_or(""),
                           direction = string_member(arguments, "direction")](std::stop_token stop) {
                            return client.find_color(ptr(region), color, direction, stop);
                          });
  }
  if (name == "desktop_find_multi_color") {
    return run_search_job(*env.pool, label, env.limits.search,
                          [client, region, anchor = string_member(arguments, "anchor").value_or(""),
                           offsets = string_member(arguments, "offsets").value_or(""),
                           ratio = number_member(arguments, "min_match_ratio").value_or(kDefaultMinMatchRatio),
                           direction = string_member(arguments, "direction")](std::stop_token stop) {
                            return client.find_multi_color(ptr(region), anchor, offsets, ratio, direction, stop);
                          });
  }
  const auto sim = number_member(arguments, "sim");
  return run_search_job(*env.pool, label, env.limits.search,
                        [client, region, dict = string_member(arguments, "dict_name").value_or(""),
                         words = string_member(arguments, "words").value_or(""),
                         sim = sim ? std::optional<float>(static_cast<float>(*sim)) : std::nullopt](std::stop_token stop) {
                          return client.find_text(dict, words, ptr(region), sim, stop);
                        });
}

}  // namespace

bool is_looking_tool(std::string_view name) {
  return std::find(kLookingTools.begin(), kLookingTools.end(), name) != kLookingTools.end();
}

std::optional<tools::ToolOutcome> execute_looking_tool(const desktop::DesktopClient& client, std::string_view name,
                                                       const Json& arguments, const LookingEnvironment& env) {
  if (!is_looking_tool(name)) return std::nullopt;
  if (name == "desktop_perceive") {
    return wrap_desktop_result(perceive(client, string_member(arguments, "image_path").value_or(""), env));
  }
  if (name == "desktop_vision") {
    const auto prompt = string_member(arguments, "prompt");
    return wrap_desktop_result(vision_ocr_answer(string_member(arguments, "image_path").value_or(""),
                                                 prompt ? std::optional<std::string_view>(*prompt) : std::nullopt, env));
  }
  if (name == "desktop_wait_for") return desktop_wait_for(client, arguments, env);
  return search_tool(client, name, arguments, env);
}

tools::ToolOutcome run_search_job(BlockingPool& pool, std::string_view label, std::chrono::milliseconds limit,
                                  std::function<Result<Json>(std::stop_token)> search) {
  std::stop_source stop;
  auto job = pool.submit([stop, search = std::move(search)] { return JobValue<Result<Json>>{search(stop.get_token())}; });
  if (!job) return std::unexpected(render(TextCode::DeskJobFailed, {label, job.error().to_string()}));
  // Counted from the submission: time spent queued counts.
  if (!job->wait_for(limit)) {
    // The job cannot be taken back, but it stops at its next row instead of holding its worker.
    stop.request_stop();
    return std::unexpected(render(TextCode::DeskJobTimedOut, {label}));
  }
  auto outcome = job->get_for(std::chrono::milliseconds(0));
  if (!outcome) return std::unexpected(render(TextCode::DeskJobFailed, {label, outcome.error().to_string()}));
  return wrap_desktop_result(std::move(outcome->value));
}

tools::ToolOutcome desktop_wait_for(const desktop::DesktopClient& client, const Json& arguments,
                                    const LookingEnvironment& env) {
  const std::string condition = string_member(arguments, "condition").value_or("change");
  const auto region = region_of(arguments);
  const auto color = string_member(arguments, "color");
  const std::uint64_t timeout_ms = count_member(arguments, "timeout_ms").value_or(10000);
  const std::uint64_t interval_ms = count_member(arguments, "interval_ms").value_or(200);
  const std::uint64_t stable_ms = count_member(arguments, "stable_ms").value_or(500);
  if (timeout_ms == 0 || timeout_ms > kMaxWaitTimeoutMs) {
    return std::unexpected(render(TextCode::DeskWaitTimeoutInvalid));
  }
  // The model is told the conditions it may name; the client's own answer, which the external agents'
  // steps show, names only the one it was given.
  if (condition != "change" && condition != "stable" && condition != "color") {
    return wrap_desktop_result(desktop::DesktopClient::result_err(render(TextCode::DeskWaitConditionUnknown, {condition})));
  }
  // The wait sleeps between its polls on the stop token, so the outer limit ends it where it stands.
  std::stop_source stop;
  Result<Json> outcome;
  bool limit_passed = false;
  {
    Deadline outer(stop, std::chrono::milliseconds(timeout_ms) + env.limits.wait_grace);
    outcome = client.wait_for(condition, ptr(region), color ? std::optional<std::string_view>(*color) : std::nullopt,
                              timeout_ms, interval_ms, stable_ms, stop.get_token(), *env.clock);
    limit_passed = outer.passed();
  }
  if (limit_passed && !outcome) {
    return std::unexpected(render(TextCode::DeskWaitTimedOut, {fmt::to_string(timeout_ms)}));
  }
  return wrap_desktop_result(std::move(outcome));
}

}  // namespace velkor::desktop_tools
