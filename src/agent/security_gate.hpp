#pragma once
// The gate every tool call of an agent loop passes before it runs. Each layer gives its word on the call
// with its reason: the permission layer (the tool permission policy, else the tool's category switch)
// allows it or asks; the static security rules allow it, refuse it or ask to confirm it. One rule settles
// them: a refusal refuses the call without asking anyone; otherwise whatever asks is put to the user once,
// in one prompt naming every reason with the highest of their risks. A tool the user approved for the
// rest of the conversation passes the permission layer from then on, never the static rules. A refusal
// comes back as a failed result that the loop records instead of running the tool, with the loop's denial
// counter raised and, for most refusals, a warning notice for the model.
//
// A prompt is an exchange through the shared run signals: a security_check event carries a fresh action
// id to the user interface, the answer is recorded under that id (pending_approvals.hpp), and the gate
// polls for it, blocking the run's own thread with a bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/tool_routing.hpp"
#include "core/model_types.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "core/tool_types.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::agent {

// The static rules' verdict on one call.
struct GuardVerdict {
  enum class Kind : std::uint8_t { Allow, Confirm, Block };
  Kind kind = Kind::Allow;
  std::string request_id;  // Confirm only; the gate does not use it
  std::string message;     // Confirm and Block
  RiskLevel risk = RiskLevel::Low;  // Confirm only
  // Confirm only: what the user's approval for the rest of the conversation at this prompt grants, when
  // that is narrower than the tool (empty: the tool). Such a Confirm passes unasked once its grant was
  // given in the conversation, and never on the tool's own approval or its category switch.
  std::string session_grant;

  static GuardVerdict allow() { return {}; }
  static GuardVerdict confirm(std::string request_id, std::string message, RiskLevel risk,
                              std::string session_grant = {}) {
    return {Kind::Confirm, std::move(request_id), std::move(message), risk, std::move(session_grant)};
  }
  static GuardVerdict block(std::string message) { return {Kind::Block, {}, std::move(message), RiskLevel::Low}; }
};

// The static security rules over a call (dangerous paths, commands, sizes); supplied by the security area.
class SecurityGuard {
 public:
  virtual ~SecurityGuard() = default;
  virtual GuardVerdict check(std::string_view tool_name, const Json& arguments) const = 0;
};

// Everything the gate consults for one loop. The references must outlive the calls.
struct SecurityGate {
  SharedSignals signals;
  std::string conversation_id;  // approvals are kept per conversation
  const PermissionPolicy& policy;
  const ToolCategories& categories;
  std::optional<ToolPermissions> switches;  // absent: the switch layer is skipped
  const SecurityGuard& guard;
  std::stop_token stop;  // the run's: a stop ends a wait for the user's answer
  EventEmitter* emitter = nullptr;
  const Clock& clock = system_clock();
};

// Nothing when the call may run; otherwise the failed result to record. Each refusal adds one to
// `denials` (saturating) and may append a notice.
std::optional<ToolResult> check_tool_security(const SecurityGate& gate, std::string_view tool_name,
                                              const Json& arguments, std::uint32_t& denials,
                                              std::vector<std::string>& notices);

// The static rules' verdict, unchanged.
GuardVerdict check_security_guard(const SecurityGuard& guard, std::string_view tool_name, const Json& arguments);

std::string build_security_warning(std::string_view message);

// The escalating text the loops show after repeated denials: nothing below 3, a warning for 3 and 4, a
// severe warning for 5 and 6, and nothing from 7 on (the loops end the run there).
std::optional<std::string> breaker_message(std::uint32_t denials);

void emit_prompt_timeout(EventEmitter* emitter, std::string_view action_id);

// Waits for the answer to a request_user_input call. Nothing when the run is cancelled or the wait ran
// out (both announced as prompt_timeout) or when the user cancelled the request (announced by no one).
std::optional<std::string> wait_for_user_input_async(const SharedSignals& signals, std::string_view action_id,
                                                     std::stop_token stop, EventEmitter* emitter,
                                                     const Clock& clock = system_clock());

}  // namespace velkor::agent
