#include "src/commands/config/model_switch.hpp"

#include <fmt/format.h>

#include "agent/refine.hpp"
#include "core/command_registry.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "src/app_state.hpp"
#include "src/commands/config/llm.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"

namespace velkor::shell::llm_config {

namespace {

// What the guard measures a conversation by: the input of the last reply, else the estimate.
std::uint64_t usage_of(const session::Session& session) {
  return session.api_input_tokens != 0 ? session.api_input_tokens : session.estimate_token_usage();
}

}  // namespace

std::expected<void, std::string> ensure_switch_within_context_window(AppState& state, std::string_view provider,
                                                                     std::string_view model) {
  const auto window = known_context_window(state.services.config, model, provider);
  if (!window) {
    VLOG_INFO("switch_model: 目标模型 provider={}, model={} 无 context_window 元数据，跳过切换校验", provider, model);
    return {};
  }
  double threshold = RuntimeContext::kDefaultRefineForceThreshold;
  std::optional<std::uint64_t> usage;
  if (auto ctx = state.runtime.lock_checked()) {
    threshold = (*ctx)->refine_force_threshold;
    if ((*ctx)->leader_runtime && (*ctx)->leader_runtime->runtime) {
      usage = usage_of((*ctx)->leader_runtime->runtime->session());
    }
  }
  if (!usage) {
    if (auto session = state.session.lock_checked(); session && (*session)->backup) {
      if (auto parsed = session::Session::from_json_text(*(*session)->backup)) usage = usage_of(*parsed);
    }
  }
  if (!usage) {
    VLOG_INFO("switch_model: leader_agent 与 session_backup 均取不到会话用量，跳过切换校验");
    return {};
  }
  const double ratio = agent::force_ratio(agent::refine_tier_for(*window), threshold);
  const std::uint64_t limit = agent::token_limit(*window, ratio);
  if (*usage <= limit) return {};
  VLOG_INFO("switch_model: 拒绝切换 —— provider={}, model={}, usage={}, window={}, limit={}", provider, model, *usage,
            *window, limit);
  const double share = *window == 0 ? 0.0 : static_cast<double>(*usage) / static_cast<double>(*window) * 100.0;
  return std::unexpected(fmt::format(
      "当前会话用量约 {} tokens，已占目标模型「{}」上下文窗口的 {:.1f}%，超过切换阈值 {:.1f}%（= {} tokens）。请先提炼上下文，"
      "或选择上下文窗口更大的模型",
      *usage, model, share, ratio * 100.0, limit));
}

void register_model_switch_commands(CommandRegistry& /*registry*/, AppState& /*state*/, LlmCommandPorts /*ports*/) {}

}  // namespace velkor::shell::llm_config
