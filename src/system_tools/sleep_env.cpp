// system_sleep and system_env_get.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "system_tools/system_tools.hpp"
#include "tools/cancellation_notice.hpp"
#include "utils/cancel.hpp"
#include "utils/log.hpp"
#include "utils/secret_name.hpp"
#include "utils/utf8.hpp"

namespace velkor::system_tools {
namespace {

constexpr double kMaxSleepSeconds = 60.0;

}  // namespace

bool is_secret_name(std::string_view name) { return is_secret_env_name(name); }

ToolResult run_system_sleep(double seconds, const std::stop_token& stop) {
  // A NaN would pass through std::min unchanged, and converting it to an integer below is
  // undefined.
  if (!(seconds >= 0.0)) seconds = 0.0;  // also NaN
  // Clamped before the conversion to integer milliseconds, so infinity or 1e300 becomes 60000 ms
  // instead of overflowing.
  seconds = std::min(seconds, kMaxSleepSeconds);
  // The fraction of a millisecond is cut off: 0.0005 s becomes 0 ms and returns without waiting.
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
  // A zero wait answers at once without looking at the token; a call that cannot be cancelled just waits.
  if (wait.count() > 0 && !stop.stop_possible()) {
    std::this_thread::sleep_for(wait);
  } else if (wait.count() > 0 && wait_for_stop(stop, wait)) {
    // Reached only when the wait was cut short; a wait that runs its full time falls through to
    // the success result.
    VLOG_INFO("[BG] system_sleep 被取消（等待 {}s，中止）", seconds);
    return tools::cancelled_result("", tools::CancellationNotice::no_process(fmt::format("system_sleep {}s", seconds)));
  }
  // Reports the clamped figure, so a request for 90 seconds answers "Slept for 60.00s".
  return tools::success_result(fmt::format("Slept for {:.2f}s", seconds));
}

tools::ToolOutcome system_sleep(const Json& arguments, const tools::ToolCtx& ctx) {
  // Used when "seconds" is missing or not a number; the string "5" also waits one second.
  double seconds = 1.0;
  if (const auto it = arguments.find("seconds"); it != arguments.end() && it->is_number()) {
    seconds = it->get<double>();
  }
  return run_system_sleep(seconds, ctx.stop);
}

tools::ToolOutcome system_env_get(const Json& arguments, const tools::ToolCtx&) {
  const auto it = arguments.find("key");
  if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return ToolResult::failure("key is required");
  }
  const std::string& key = it->get_ref<const std::string&>();
  // Decided by the name alone, before the environment is read, so the refusal is the same whether
  // or not the variable is set.
  if (is_secret_name(key)) {
    return ToolResult::failure(fmt::format(
        "{} 看起来是密钥类变量（名称含 KEY/TOKEN/SECRET/PASSWORD 等），为防泄露不予读取。"
        "如需确认它是否已设置，请让用户自行检查；需要调用服务时请使用已配置好的工具。",
        key));
  }
  // A name with '=' or NUL is no variable name; getenv would read a different one.
  const char* value = key.find_first_of(std::string_view("=\0", 2)) == std::string::npos ? std::getenv(key.c_str())
                                                                                         : nullptr;
  // A value that is not valid UTF-8 gets the same answer as an unset variable, and both count as
  // success.
  if (value == nullptr || !is_valid_utf8(value)) return tools::success_result(fmt::format("{} is not set", key));
  return tools::success_result(fmt::format("{}={}", key, value));
}

}  // namespace velkor::system_tools
