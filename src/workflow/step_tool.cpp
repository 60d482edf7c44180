// Tool steps: one named tool through the run's tool runner, with the step's error policy deciding what
// a failed attempt means (another attempt after a delay, a skip, an allowed exit code, the end).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/bounded_json.hpp"
#include "text/unicode.hpp"
#include "tools/declared_tools.hpp"
#include "workflow/capture.hpp"
#include "workflow/step_kinds.hpp"

namespace velkor::workflow {

namespace {

constexpr std::string_view kDesktopPrefix = "desktop_action_result:";
constexpr std::string_view kNeedsObservation = "desktop_needs_observation:";
constexpr std::chrono::milliseconds kDefaultBackoff{500};
constexpr std::uint32_t kAbortRetries = 2;

// Delay before retry k (from 1): the base doubled per retry, 500 ms when the base is 0; saturates at
// the longest span (a wait until stopped) instead of wrapping when a large base or retry count would
// overflow.
std::chrono::nanoseconds retry_delay(std::uint64_t base_ms, std::uint32_t k) {
  if (base_ms == 0) return kDefaultBackoff;
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  const std::uint32_t shift = k - 1;
  if (shift >= 63 || base_ms > (kMaxMs >> shift)) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(base_ms << shift));
}

Result<std::string> tool_failure(const Step& step, const action::Tool& tool, std::string_view text,
                                 std::string_view suffix = {}) {
  return fail(VelkorError::agent(fmt::format("Tool '{}' ({}): {}{}", tool.tool, step.name, text, suffix)));
}

}  // namespace

std::optional<std::int32_t> parse_exit_code_from_tool_error(std::string_view error) {
  const std::string lower = text::to_lower(error);
  static constexpr std::array<std::string_view, 3> kPatterns = {"exit code:", "exit_code:", "exitcode:"};
  for (auto pattern : kPatterns) {
    const auto at = lower.find(pattern);
    if (at == std::string::npos) continue;
    const std::string_view rest = trim_white_space(std::string_view(lower).substr(at + pattern.size()));
    std::size_t n = 0;
    while (n < rest.size() && (rest[n] == '-' || (rest[n] >= '0' && rest[n] <= '9'))) ++n;
    const std::string_view digits = rest.substr(0, n);
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return value;
  }
  return std::nullopt;
}

namespace {

// A tool of a desktop family (one the model guessed in their namespace included): its refusal to act
// before the desktop is looked at again ends the step.
bool is_desktop_tool(std::string_view name) {
  const tools::ToolDeclaration* declared = tools::declared_or_family(name);
  return declared != nullptr &&
         (declared->family == tools::ToolFamily::Desktop || declared->family == tools::ToolFamily::SemanticDesktop);
}

// The record behind the prefix of an encoded desktop action error.
std::optional<Json> desktop_action_record(std::string_view error) {
  if (!error.starts_with(kDesktopPrefix)) return std::nullopt;
  auto parsed = parse_json(error.substr(kDesktopPrefix.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// An encoded desktop action error whose action may have reached the desktop (any dispatch state but
// not_sent), with or without a retry flag: another attempt could perform the action twice.
bool desktop_action_may_have_run(std::string_view error) {
  const auto record = desktop_action_record(error);
  if (!record) return false;
  const auto state = record->find("dispatch_state");
  return state == record->end() || !state->is_string() || state->get<std::string>() != "not_sent";
}

// `params` as the run shows them: every text with the run's secrets masked.
Json shown_params(const RunContext& run, const Json& params) {
  switch (params.type()) {
    case Json::value_t::string: return run.redact(params.get_ref<const std::string&>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : params) out.push_back(shown_params(run, item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = params.begin(); it != params.end(); ++it) out[it.key()] = shown_params(run, it.value());
      return out;
    }
    default: return params;
  }
}

}  // namespace

std::optional<DesktopActionError> decode_desktop_action_error(std::string_view error) {
  const auto parsed = desktop_action_record(error);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto state = text("dispatch_state");
  auto retry = j.find("retry_allowed");
  if (!state || retry == j.end() || !retry->is_boolean()) return std::nullopt;
  return DesktopActionError{text("message").value_or(""), *state, text("effect").value_or(""), retry->get<bool>()};
}

Result<std::string> execute_tool_step(StepScope& scope, const Step& step, const action::Tool& tool, const Json& params) {
  RunContext& run = scope.run;
  const OnError& policy = step.on_error;
  std::uint32_t retries = 0;
  std::uint64_t base_ms = 0;
  if (policy.kind == OnError::Kind::Abort) {
    retries = kAbortRetries;
    base_ms = static_cast<std::uint64_t>(kDefaultBackoff.count());
  } else if (policy.kind == OnError::Kind::Retry) {
    retries = policy.max;
    base_ms = policy.backoff_ms;
  }
  if (const DebugHooks* debug = run.debug(); debug != nullptr && !debug->use_retry_policy()) retries = 0;

  RunSecretSink secrets(run);
  // A command handed to the background is listed in the window as the run shows it.
  const Json shown = shown_params(run, params);
  std::string last_error;
  for (std::uint32_t k = 0;; ++k) {
    if (k > 0) {
      run.publish(event::StepRunRetry{step.id, k});
      run.publish(event::Error{fmt::format("Tool '{}' ({}): attempt {}/{} after error: {}", tool.tool, step.name, k,
                                           std::uint64_t{retries} + 1, run.redact(last_error))});
      const bool waited = sleep_in_run(run, retry_delay(base_ms, k));
      if (auto c = run.check_cancel(); !c) return fail(c.error());
      // Stopped by an enclosing time-out: no further attempt.
      if (!waited) return tool_failure(step, tool, last_error);
    }
    auto outcome = run.tools()(tool.tool, params, shown, run.stop_token());
    if (StepTrace* trace = run.trace()) {
      trace->attempt(k + 1, params, outcome.has_value(), outcome ? *outcome : outcome.error());
    }
    if (outcome) {
      capture_output(step.capture, *outcome, scope.vars, &secrets);
      return "tool_completed:" + *outcome;
    }
    last_error = std::move(outcome.error());

    if (auto desktop = decode_desktop_action_error(last_error);
        desktop && (desktop->dispatch_state != "not_sent" || !desktop->retry_allowed)) {
      return tool_failure(step, tool, last_error);
    }
    if (desktop_action_may_have_run(last_error)) return tool_failure(step, tool, last_error);
    if (is_desktop_tool(tool.tool) && last_error.find(kNeedsObservation) != std::string::npos) {
      return tool_failure(step, tool, last_error);
    }
    if (policy.kind == OnError::Kind::Skip) return tool_failure(step, tool, last_error, " (skipped)");
    if (policy.kind == OnError::Kind::AllowCodes) {
      auto code = parse_exit_code_from_tool_error(last_error);
      if (code && std::find(policy.codes.begin(), policy.codes.end(), *code) != policy.codes.end()) {
        capture_output(step.capture, "", scope.vars, &secrets);
        return fmt::format("tool_allowcode:exit_code={}", *code);
      }
      return fail(VelkorError::agent(
          fmt::format("Tool '{}' ({}): exit code not allowed: {}", tool.tool, step.name, last_error)));
    }
    if (k >= retries) {
      return fail(VelkorError::agent(fmt::format("Tool '{}' ({}): exhausted retries ({}), last error: {}", tool.tool,
                                                 step.name, std::uint64_t{retries} + 1, last_error)));
    }
  }
}

}  // namespace velkor::workflow
