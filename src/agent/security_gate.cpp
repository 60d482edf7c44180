#include "agent/security_gate.hpp"

#include <fmt/format.h>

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

// The policy layer: a refusal of the policy is put to the user. An approval covers this one call: the
// prompt offers "allow once", and only the session answer (recorded by whoever delivers it) lets later
// calls of the tool pass. `approved` is set when the user let this call through.
std::optional<ToolResult> check_permission_with_approval(const SecurityGate& gate, std::string_view tool_name,
                                                         const Json& arguments, std::uint32_t& denials,
                                                         std::vector<std::string>& notices, bool& approved) {
  const PermissionOutcome outcome = gate.policy.authorize_with_message(tool_name);
  if (outcome.allowed) return std::nullopt;
  // The question, the refusal and the notice the model reads all name the permission the way the
  // settings page does, in the user's language; a refusal at this prompt is the user's, not a rule's.
  const auto label = category_label(gate.categories.categorize_tool(tool_name));
  const std::string reason = label ? fmt::format("工具 '{}' 需要「{}」权限，该权限当前已关闭", tool_name, *label)
                                   : fmt::format("工具 '{}' 需要更高权限", tool_name);
  switch (ask_user(gate, tool_name, arguments,
                   {with_summary(reason + "。", arguments), fmt::format("{} — 需要确认", tool_name)})) {
    case PromptAnswer::Approved:
      approved = true;
      return std::nullopt;
    case PromptAnswer::Denied: return user_refusal(denials, reason);
    case PromptAnswer::Cancelled: return refuse(denials, "用户取消了操作");
    case PromptAnswer::TimedOut: break;
  }
  notices.push_back(fmt::format("⚠ 权限审批超时：{}。用户未作答，此操作没有执行；请改用其他方法，或先询问用户。", reason));
  return refuse(denials, fmt::format("权限审批超时: {}", reason));
}

// The switch layer: a tool whose category switch is off is put to the user, for this call alone.
std::optional<ToolResult> check_permission_switch(const SecurityGate& gate, std::string_view tool_name,
                                                  const Json& arguments, std::uint32_t& denials, bool& approved) {
  const ToolCategory category = gate.categories.categorize_tool(tool_name);
  const auto label = category_label(category);
  if (!label || switch_on(*gate.switches, category)) return std::nullopt;
  const PromptAnswer answer =
      ask_user(gate, tool_name, arguments,
               {with_summary(fmt::format("工具 '{}' 的「{}」权限已关闭。是否临时放行此操作?", tool_name, *label), arguments),
                fmt::format("{} — 权限已关闭", tool_name)});
  if (answer == PromptAnswer::Approved) {
    approved = true;
    return std::nullopt;
  }
  if (answer == PromptAnswer::Denied) {
    return user_refusal(denials, fmt::format("工具 '{}' 的「{}」权限已关闭，用户未临时放行", tool_name, *label));
  }
  return refuse(denials, fmt::format("权限不足: 工具 '{}' 的「{}」权限已关闭", tool_name, *label));
}

// A Confirm of the static rules. One with a grant of its own passes when the user gave that grant in this
// conversation, and on nothing else; otherwise a low or medium risk passes when the user already allowed
// the tool (an approval, or its category switch on). Anything else runs only when the user confirms this
// very call, asked with the rules' own risk.
std::optional<ToolResult> settle_confirm(const SecurityGate& gate, std::string_view tool_name, const Json& arguments,
                                         const GuardVerdict& verdict, bool approved, std::uint32_t& denials,
                                         std::vector<std::string>& notices) {
  if (!verdict.session_grant.empty()) {
    if (is_session_approved(gate.signals, gate.conversation_id, verdict.session_grant)) return std::nullopt;
  } else if (verdict.risk <= RiskLevel::Medium) {
    if (approved) return std::nullopt;
    if (gate.switches) {
      const ToolCategory category = gate.categories.categorize_tool(tool_name);
      if (category != ToolCategory::General && switch_on(*gate.switches, category)) return std::nullopt;
    }
  }
  const PromptAnswer answer =
      ask_user(gate, tool_name, arguments,
               {verdict.message, fmt::format("{} — 需要确认", tool_name), verdict.risk, verdict.session_grant});
  switch (answer) {
    case PromptAnswer::Approved: return std::nullopt;
    case PromptAnswer::Denied: return user_refusal(denials, verdict.message);
    case PromptAnswer::Cancelled: return refuse(denials, "用户取消了操作");
    case PromptAnswer::TimedOut: break;
  }
  notices.push_back(fmt::format("⚠ 安全规则拦截：{}。此路径不可行，请改用替代方法。", verdict.message));
  return refuse(denials, fmt::format("安全规则拦截:{}", verdict.message));
}

}  // namespace

std::optional<ToolResult> check_tool_security(const SecurityGate& gate, std::string_view tool_name,
                                              const Json& arguments, std::uint32_t& denials,
                                              std::vector<std::string>& notices) {
  // Approved for the session, or by the user at a prompt of this very call.
  bool approved = is_session_approved(gate.signals, gate.conversation_id, tool_name);
  if (!approved) {
    if (auto refused = check_permission_with_approval(gate, tool_name, arguments, denials, notices, approved)) {
      return refused;
    }
    approved = approved || is_session_approved(gate.signals, gate.conversation_id, tool_name);
  }
  if (!approved && gate.switches) {
    if (auto refused = check_permission_switch(gate, tool_name, arguments, denials, approved)) return refused;
    approved = approved || is_session_approved(gate.signals, gate.conversation_id, tool_name);
  }

  const GuardVerdict verdict = check_security_guard(gate.guard, tool_name, arguments);
  switch (verdict.kind) {
    case GuardVerdict::Kind::Allow: return std::nullopt;
    case GuardVerdict::Kind::Block:
      notices.push_back(build_security_warning(verdict.message));
      return refuse(denials, verdict.message);
    case GuardVerdict::Kind::Confirm: break;
  }
  return settle_confirm(gate, tool_name, arguments, verdict, approved, denials, notices);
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
