#include "agent/security_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "agent/pending_approvals.hpp"
#include "agent/tool_routing.hpp"
#include "text/truncate.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent {
namespace {

enum class PromptAnswer : std::uint8_t { Approved, Denied, Cancelled, TimedOut };

struct Prompt {
  std::string reason;    // the question shown to the user
  std::string hud_text;  // the heads-up line while waiting
  RiskLevel risk = RiskLevel::Medium;
  std::string session_grant;  // what an approval for the conversation grants (empty: the tool)
};

std::string params_text(const Json& arguments) {
  try {
    return dump_compact(arguments);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// What an approval for the conversation at a prompt with `grant` covers, as the window names it: the grant
// past its tool's name, nothing when the grant is the whole tool.
std::optional<std::string> session_scope(std::string_view tool_name, std::string_view grant) {
  if (grant.empty() || grant == tool_name) return std::nullopt;
  if (grant.starts_with(tool_name) && grant.size() > tool_name.size() && grant[tool_name.size()] == ':') {
    grant.remove_prefix(tool_name.size() + 1);
  }
  return std::string(grant);
}

// Announces the question (when there is anyone to announce it to) and waits for the answer recorded
// under a fresh action id. A cancelled or unanswered prompt is withdrawn with prompt_timeout.
PromptAnswer ask_user(const SecurityGate& gate, std::string_view tool_name, const Json& arguments, Prompt prompt) {
  const std::string action_id = new_uuid_v4();
  auto scope = session_scope(tool_name, prompt.session_grant);
  record_security_prompt(gate.signals, action_id,
                         {gate.conversation_id, std::string(tool_name), std::move(prompt.session_grant)});
  if (gate.emitter != nullptr) {
    gate.emitter->emit(events::SecurityCheck{.action_id = action_id, .tool = std::string(tool_name),
                                             .params = params_text(arguments), .risk = prompt.risk,
                                             .reason = std::move(prompt.reason), .session_scope = std::move(scope)});
    gate.emitter->emit(events::HudUpdate{.text = std::move(prompt.hud_text), .phase = "security", .step_kind = std::nullopt});
  }
  auto outcome = wait_for_security_answer(gate.signals, action_id, gate.clock, gate.stop);
  forget_security_prompt(gate.signals, action_id);
  if (const bool* approved = std::get_if<bool>(&outcome)) return *approved ? PromptAnswer::Approved : PromptAnswer::Denied;
  emit_prompt_timeout(gate.emitter, action_id);
  return std::holds_alternative<PollCancelled>(outcome) ? PromptAnswer::Cancelled : PromptAnswer::TimedOut;
}

// What this very call would do, in the user's words: the command, or the path or address it works on.
// Empty when the arguments name none of them.
std::string call_summary(const Json& arguments) {
  if (!arguments.is_object()) return {};
  const auto text = [&](const char* key) -> std::string {
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_string() ? text::truncate_output(it->get<std::string>(), 200) : std::string();
  };
  if (auto command = text("command"); !command.empty()) return fmt::format("将执行命令：{}", command);
  for (const char* key : {"path", "file_path", "url"}) {
    if (auto target = text(key); !target.empty()) return fmt::format("将访问：{}", target);
  }
  return {};
}

std::string with_summary(std::string question, const Json& arguments) {
  if (auto summary = call_summary(arguments); !summary.empty()) question += summary;
  return question;
}

ToolResult refuse(std::uint32_t& denials, std::string error) {
  if (denials != std::numeric_limits<std::uint32_t>::max()) ++denials;
  return ToolResult::failure(std::move(error));
}

// The user said no to this call: the model learns it as the call's own result (the user's answer, not a
// rule's, and never words put in the user's mouth), with what it may do next.
ToolResult user_refusal(std::uint32_t& denials, std::string_view what) {
  return refuse(denials, fmt::format("用户拒绝了此操作：{}。此调用没有执行。不要重试同一调用；可改用其他方法完成任务，"
                                     "或先询问用户。",
                                     what));
}

bool switch_on(const ToolPermissions& switches, ToolCategory category) {
  switch (category) {
    case ToolCategory::FileAccess: return switches.file_access;
    case ToolCategory::WebSearch: return switches.web_search;
    case ToolCategory::SystemAutomation: return switches.system_automation;
    case ToolCategory::General: break;
  }
  return true;
}

// One layer's word on a call: let it run, refuse it, or put it to the user with its reason.
struct LayerVerdict {
  enum class Kind : std::uint8_t { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  std::string question;  // Ask: the reason as the prompt shows it
  std::string what;      // Ask: the reason as a refusal by the user names it
  std::string hud;       // Ask: the heads-up line while waiting
  RiskLevel risk = RiskLevel::Medium;
  std::string session_grant;  // Ask: what an approval for the conversation grants (empty: the tool)
  // Ask: what the model is told when nobody answers (the notice may be empty); Deny: the refusal.
  std::string unanswered;
  std::string unanswered_notice;

  static LayerVerdict allow() { return {}; }
};

// The permission layer: the tool permission policy, else (when the policy lets the tool through) its
// category switch; either asks for this call, unless the user approved the tool for the conversation.
LayerVerdict permission_verdict(const SecurityGate& gate, std::string_view tool_name, const Json& arguments,
                                bool approved) {
  if (approved) return LayerVerdict::allow();
  const ToolCategory category = gate.categories.categorize_tool(tool_name);
  const auto label = category_label(category);
  if (!gate.policy.authorize_with_message(tool_name).allowed) {
    // The question, the refusal and the notice the model reads all name the permission the way the
    // settings page does, in the user's language; a refusal at this prompt is the user's, not a rule's.
    const std::string reason = label ? fmt::format("工具 '{}' 需要「{}」权限，该权限当前已关闭", tool_name, *label)
                                     : fmt::format("工具 '{}' 需要更高权限", tool_name);
    return {.kind = LayerVerdict::Kind::Ask,
            .question = with_summary(reason + "。", arguments),
            .what = reason,
            .hud = fmt::format("{} — 需要确认", tool_name),
            .unanswered = fmt::format("权限审批超时: {}", reason),
            .unanswered_notice = fmt::format("⚠ 权限审批超时：{}。用户未作答，此操作没有执行；请改用其他方法，或先询问用户。", reason)};
  }
  if (!gate.switches || !label || switch_on(*gate.switches, category)) return LayerVerdict::allow();
  return {.kind = LayerVerdict::Kind::Ask,
          .question = with_summary(fmt::format("工具 '{}' 的「{}」权限已关闭。是否临时放行此操作?", tool_name, *label), arguments),
          .what = fmt::format("工具 '{}' 的「{}」权限已关闭，用户未临时放行", tool_name, *label),
          .hud = fmt::format("{} — 权限已关闭", tool_name),
          .unanswered = fmt::format("权限不足: 工具 '{}' 的「{}」权限已关闭", tool_name, *label)};
}

// The static rules' layer. A Confirm with a grant of its own passes when the user gave that grant in this
// conversation, and on nothing else. One of low or medium risk passes when the user already allowed the tool
// (an approval, or its category switch on), or when the permission layer asks for this call anyway (its
// answer is the user's allowing the tool). Anything else asks for this very call, with the rules' own risk.
LayerVerdict rules_verdict(const SecurityGate& gate, std::string_view tool_name, const GuardVerdict& verdict,
                           bool approved, bool permission_asks) {
  switch (verdict.kind) {
    case GuardVerdict::Kind::Allow: return LayerVerdict::allow();
    case GuardVerdict::Kind::Block: return {.kind = LayerVerdict::Kind::Deny, .unanswered = verdict.message};
    case GuardVerdict::Kind::Confirm: break;
  }
  if (!verdict.session_grant.empty()) {
    if (is_session_approved(gate.signals, gate.conversation_id, verdict.session_grant)) return LayerVerdict::allow();
  } else if (verdict.risk <= RiskLevel::Medium) {
    if (approved || permission_asks) return LayerVerdict::allow();
    if (gate.switches) {
      const ToolCategory category = gate.categories.categorize_tool(tool_name);
      if (category != ToolCategory::General && switch_on(*gate.switches, category)) return LayerVerdict::allow();
    }
  }
  return {.kind = LayerVerdict::Kind::Ask,
          .question = verdict.message,
          .what = verdict.message,
          .hud = fmt::format("{} — 需要确认", tool_name),
          .risk = verdict.risk,
          .session_grant = verdict.session_grant,
          .unanswered = fmt::format("安全规则拦截:{}", verdict.message),
          .unanswered_notice = fmt::format("⚠ 安全规则拦截：{}。此路径不可行，请改用替代方法。", verdict.message)};
}

// The one rule over the layers' words: a refusal of any layer refuses the call unasked; else every layer
// that asks is put to the user in one prompt, with all their reasons and the highest of their risks, and
// the user's answer settles the call.
std::optional<ToolResult> settle(const SecurityGate& gate, std::string_view tool_name, const Json& arguments,
                                 const std::vector<LayerVerdict>& layers, std::uint32_t& denials,
                                 std::vector<std::string>& notices) {
  std::vector<const LayerVerdict*> asking;
  for (const LayerVerdict& layer : layers) {
    if (layer.kind == LayerVerdict::Kind::Deny) {
      notices.push_back(build_security_warning(layer.unanswered));
      return refuse(denials, layer.unanswered);
    }
    if (layer.kind == LayerVerdict::Kind::Ask) asking.push_back(&layer);
  }
  if (asking.empty()) return std::nullopt;
  Prompt prompt{.reason = {}, .hud_text = asking.front()->hud, .risk = RiskLevel::Low, .session_grant = {}};
  std::string what;
  for (const LayerVerdict* layer : asking) {
    prompt.reason += (prompt.reason.empty() ? "" : "\n") + layer->question;
    what += (what.empty() ? "" : "；") + layer->what;
    prompt.risk = std::max(prompt.risk, layer->risk);
    // An approval for the conversation grants the narrowest thing asked.
    if (!layer->session_grant.empty()) prompt.session_grant = layer->session_grant;
  }
  switch (ask_user(gate, tool_name, arguments, std::move(prompt))) {
    case PromptAnswer::Approved: return std::nullopt;
    case PromptAnswer::Denied: return user_refusal(denials, what);
    case PromptAnswer::Cancelled: return refuse(denials, "用户取消了操作");
    case PromptAnswer::TimedOut: break;
  }
  // Nobody answered: the model is told as the first layer that asked tells it.
  if (!asking.front()->unanswered_notice.empty()) notices.push_back(asking.front()->unanswered_notice);
  return refuse(denials, asking.front()->unanswered);
}

}  // namespace

std::optional<ToolResult> check_tool_security(const SecurityGate& gate, std::string_view tool_name,
                                              const Json& arguments, std::uint32_t& denials,
                                              std::vector<std::string>& notices) {
  // Approved for the session: the permission layer lets the tool through, never the static rules.
  const bool approved = is_session_approved(gate.signals, gate.conversation_id, tool_name);
  LayerVerdict permission = permission_verdict(gate, tool_name, arguments, approved);
  const bool permission_asks = permission.kind == LayerVerdict::Kind::Ask;
  LayerVerdict rules =
      rules_verdict(gate, tool_name, check_security_guard(gate.guard, tool_name, arguments), approved, permission_asks);
  return settle(gate, tool_name, arguments, {std::move(permission), std::move(rules)}, denials, notices);
}

GuardVerdict check_security_guard(const SecurityGuard& guard, std::string_view tool_name, const Json& arguments) {
  return guard.check(tool_name, arguments);
}

std::string build_security_warning(std::string_view message) {
  return fmt::format("⚠ 安全拦截：操作被安全规则拒绝（{}）。此路径不可行，请立即改用其他方法。", message);
}

std::optional<std::string> breaker_message(std::uint32_t denials) {
  if (denials == 3 || denials == 4) {
    return fmt::format("安全检查警告：你已被连续拒绝 {} 次。请立即停止当前策略，用完全不同的方法重新尝试。不要再尝试类似的操作。",
                       denials);
  }
  if (denials == 5 || denials == 6) {
    return fmt::format(
        "🚫 安全检查严重警告：你已被连续拒绝 {} 次。从现在开始只允许读取操作（Read/Glob/Grep等），禁止写入、删除或执行系统命令。"
        "如果再被拒绝 2 次，本次执行将被强制终止。",
        denials);
  }
  return std::nullopt;
}

void emit_prompt_timeout(EventEmitter* emitter, std::string_view action_id) {
  if (emitter != nullptr) emitter->emit(events::PromptTimeout{.action_id = std::string(action_id)});
}

std::optional<std::string> wait_for_user_input_async(const SharedSignals& signals, std::string_view action_id,
                                                     std::stop_token stop, EventEmitter* emitter,
                                                     const Clock& clock) {
  auto outcome = wait_for_answer(signals, clock, std::move(stop), [&] { return poll_user_input_reply(signals, action_id, clock); });
  UserInputReply* reply = std::get_if<UserInputReply>(&outcome);
  if (reply == nullptr) {
    emit_prompt_timeout(emitter, action_id);
    return std::nullopt;
  }
  if (reply->cancelled) return std::nullopt;
  return std::move(reply->answer);
}

}  // namespace velkor::agent
