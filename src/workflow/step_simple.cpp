// The step kinds without children: sleep, assert and script.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "utils/cancel.hpp"
#include "workflow/conditions.hpp"
#include "workflow/step_kinds.hpp"

namespace velkor::workflow {

std::string sleep_text(double seconds) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  const std::string number = ec == std::errc() ? std::string(buf, end) : fmt::format("{}", seconds);
  return "slept " + number + "s";
}

Result<std::string> execute_sleep_step(const RunContext& run, double seconds) {
  // Values the static check refuses (not finite, negative) sleep not at all; huge ones are bounded by
  // the duration type.
  std::chrono::nanoseconds d{0};
  if (std::isfinite(seconds) && seconds > 0) {
    const long double ns = std::roundl(static_cast<long double>(seconds) * 1e9L);
    d = ns >= static_cast<long double>(std::chrono::nanoseconds::max().count())
            ? std::chrono::nanoseconds::max()
            : std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
  }
  if (!sleep_in_run(run, d)) return fail(VelkorError::agent(std::string(kCancelledText)));
  return sleep_text(seconds);
}

Result<std::string> execute_assert_step(const AssertDef& def, const Json& vars) {
  if (eval_condition(def.condition, vars)) return std::string("assert_passed");
  if (def.message && !def.message->empty()) return fail(VelkorError::agent(*def.message));
  return fail(VelkorError::agent(fmt::format("断言失败: '{}'", to_text(def.condition))));
}

Result<std::string> execute_script_step_in_run(StepScope& scope, const Step& step, const ScriptDef& script,
                                               const ScriptLimits& limits) {
  RunSecretSink secrets(scope.run);
  return execute_script_step(step, script, scope.vars, scope.run.stop_token(), &secrets, limits);
}

}  // namespace velkor::workflow
