#pragma once
// The one user approval a critical desktop action waits for. The waiting action files a "desktop_action"
// record in the pending-approval store and a ticket beside it (both on the run's prompt desk, under one
// lock: prompt_desk.hpp), tells the frontend with a security_check event, and waits up to 300 s for the answer, woken by
// the answer or by its cancellation. The application's prompt owner delivers the answer through resolve,
// which hands it to the ticket's one-shot channel. An answer counts only for the same binding (action, input and
// execution owner) while the same execution still runs. Whatever ends the wait, the record and the ticket
// go with it, and the prompt is taken down (prompt_timeout) unless a valid answer closed it.
//
// Cancellation travels explicitly: the run's stop token when the call has one, else the application-wide
// cancel flag of the host the window shell installed.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/events.hpp"
#include "utils/cancel.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor {
class SharedSignals;
}  // namespace velkor

namespace velkor::agent::desktop_approval {

inline constexpr std::chrono::seconds kApprovalLife{300};
inline constexpr std::string_view kDesktopActionKind = "desktop_action";
inline constexpr std::string_view kApprovalTitle = "确认本次桌面操作";
inline constexpr std::string_view kApprovalTool = "desktop_action_approval";
inline constexpr std::string_view kApprovalReason = "关键操作需要确认一次，批准后继续当前步骤";

inline constexpr std::string_view kNoHost = "此桌面操作需要一次确认，但当前运行入口未连接确认界面";
inline constexpr std::string_view kCancelledBeforeRequest = "任务已取消，未请求桌面操作确认";
inline constexpr std::string_view kOwnerChanged = "桌面操作所属执行轮次已变化";
inline constexpr std::string_view kCancelledWhileWaiting = "任务已取消，未执行桌面动作";
inline constexpr std::string_view kTimedOut = "桌面操作确认超时，未执行动作";
inline constexpr std::string_view kTicketDropped = "桌面操作确认已过期或已取消";
inline constexpr std::string_view kAnswerInvalid = "桌面操作确认已失效，未执行动作";
inline constexpr std::string_view kRejected = "用户拒绝了本次桌面操作";
inline constexpr std::string_view kResolveStale = "桌面操作确认已过期或已结束，请重新观察目标";
inline constexpr std::string_view kResolveWaiterGone = "桌面操作已取消，未执行动作";

// What the window shell installs: where prompts go and the application-wide cancel switch.
struct ApprovalHost {
  std::shared_ptr<EventEmitter> emitter;
  CancelFlag cancel_flag;
};

// What one approval answers for. Equal only when all four members are.
struct ApprovalBinding {
  std::string id;                    // a fresh version 4 UUID, not the approval id
  std::optional<std::string> owner;  // the execution owner when it was made
  Json context;                      // {"app", "window", "candidate"}
  Json input;                        // the local input; it stays in this process, never in the event
  bool operator==(const ApprovalBinding&) const = default;

  static ApprovalBinding create(std::optional<std::string> owner, Json context, Json input);
};

class ReplyChannel;

// One open request, under its approval id. It holds the only sending end of the waiter's channel: dropping
// the ticket closes the channel.
struct Ticket {
  ApprovalBinding binding;
  Clock::Steady::time_point created{};
  std::shared_ptr<ReplyChannel> reply;

  Ticket(ApprovalBinding binding, Clock::Steady::time_point created, std::shared_ptr<ReplyChannel> reply);
  Ticket(Ticket&&) noexcept;
  Ticket& operator=(Ticket&&) noexcept;
  ~Ticket();
};

// Kept on the run's prompt desk beside the filed approvals.
struct DesktopApprovalState {
  std::unordered_map<std::string, Ticket> tickets;
  std::optional<ApprovalHost> host;
};

// Replaces the host; done once in the window shell's start-up.
void install_host(const SharedSignals& signals, std::shared_ptr<EventEmitter> emitter, CancelFlag cancel_flag);

// Who waits: the execution owner as it is now (asked before filing and again when an answer arrives), the
// run's stop token (none: the host's cancel flag decides) and the clock of the deadlines.
struct ApprovalCall {
  std::function<std::optional<std::string>()> current_owner;
  std::stop_token stop;
  const Clock* clock = nullptr;
};

// Files the request and waits for the answer: success when the user approved; else the text of the end.
[[nodiscard]] std::expected<void, std::string> authorize(const ApprovalBinding& binding, const SharedSignals& signals,
                                                         std::string description, const ApprovalCall& call);

// Hands the user's answer for a "desktop_action" record to its waiting action.
[[nodiscard]] std::expected<void, std::string> resolve(const SharedSignals& signals, std::string_view approval_id,
                                                       bool approved, const Clock& clock = system_clock());

// Whether the calling work is to stop: the run's stop when it has one, else the host's cancel flag (false
// without a host).
bool cancellation_requested(const SharedSignals& signals, std::stop_token stop = {});

}  // namespace velkor::agent::desktop_approval
