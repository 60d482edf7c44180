/*
 * Asks the user to approve one desktop action and blocks the caller until an answer, a stop or the
 * end of the approval's life. authorize files a record on the desk's shelf and a ticket under the
 * same id, emits the prompt and sleeps; resolve takes both out under the desk's lock and sends the
 * answer through the ticket's channel. The channel is shared by ticket and waiter, so each end
 * learns when the other is gone. install_host has to come first, since authorize refuses to run
 * without a host.
 */
#include "agent/desktop_approval.hpp"

#include <mutex>

#include "agent/pending_requests.hpp"
#include "agent/prompt_desk.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::agent::desktop_approval {

// A one-shot channel between one ticket (the sender) and one waiter (the receiver).
class ReplyChannel {
 public:
  struct Answer {
    ApprovalBinding binding;
    bool approved = false;
  };
  enum class Sent : std::uint8_t { Delivered, ReceiverGone };

  Sent send(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return Sent::ReceiverGone;
      answer_ = std::move(answer);
    }
    // Rung after the lock is released, because request_stop runs the waiter's callbacks on this
    // thread.
    ring_.request_stop();
    return Sent::Delivered;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ring_.request_stop();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }
  // Stopped by the answer or by the closing of the sending end.
  std::stop_token rung() const { return ring_.get_token(); }

  struct Waited {
    std::optional<Answer> answer;
    bool closed = false;
  };
  // What has arrived: the answer, or whether the sending end is closed.
  Waited take() {
    std::lock_guard lock(mutex_);
    // The answer is looked at before the closed flag: a ticket is destroyed soon after it has
    // sent, which closes the sending end too, and that must not hide the answer.
    if (answer_) return Waited{.answer = std::move(answer_), .closed = false};
    return Waited{.answer = std::nullopt, .closed = sender_closed_};
  }

 private:
  std::mutex mutex_;
  std::stop_source ring_;
  std::optional<Answer> answer_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

Ticket::Ticket(ApprovalBinding b, Clock::Steady::time_point c, std::shared_ptr<ReplyChannel> r)
    : binding(std::move(b)), created(c), reply(std::move(r)) {}
Ticket::Ticket(Ticket&&) noexcept = default;
Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The overwritten ticket's waiter is told at once; otherwise it would sleep until its
    // deadline.
    if (reply) reply->close_sender();
    binding = std::move(other.binding);
    created = other.created;
    reply = std::move(other.reply);
  }
  return *this;
}
Ticket::~Ticket() {
  // A moved-from ticket has a null reply, so only the last holder closes the channel.
  if (reply) reply->close_sender();
}

namespace {

// Removes record and ticket on every way out of the wait; takes the prompt down unless a valid answer
// closed it.
class PendingGuard {
 public:
  PendingGuard(std::string approval_id, SharedSignals signals, std::shared_ptr<EventEmitter> emitter,
               std::shared_ptr<ReplyChannel> channel)
      : approval_id_(std::move(approval_id)),
        signals_(std::move(signals)),
        emitter_(std::move(emitter)),
        channel_(std::move(channel)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    // Closed before the ticket is looked for: a resolve that has already taken the ticket but not
    // yet sent then gets ReceiverGone instead of reporting success.
    channel_->close_receiver();
    std::optional<Ticket> dropped;  // closed after the lock is released
    {
      auto filed = prompt_desk(signals_).filed.lock();
      (void)approval::remove_locked(filed->shelf, approval_id_);
      auto& tickets = filed->desktop.tickets;
      if (auto node = tickets.extract(approval_id_)) dropped.emplace(std::move(node.mapped()));
    }
    dropped.reset();
    // Sent for a stop, a dropped ticket or an invalid answer as well as for a timeout, and outside
    // the desk's lock.
    if (dismiss_on_drop_ && emitter_) emitter_->emit(VelkorEvent{events::PromptTimeout{.action_id = approval_id_}});
  }
  void keep_prompt() { dismiss_on_drop_ = false; }

 private:
  std::string approval_id_;
  SharedSignals signals_;
  std::shared_ptr<EventEmitter> emitter_;
  std::shared_ptr<ReplyChannel> channel_;
  bool dismiss_on_drop_ = true;
};

bool cancelled(const ApprovalHost& host, const std::stop_token& stop) {
  // A call with a usable stop token is judged by that token alone; the host's flag counts only for
  // calls without one.
  if (stop.stop_possible()) return stop.stop_requested();
  return host.cancel_flag.is_cancelled();
}

std::optional<std::string> owner_now(const ApprovalCall& call) {
  // Without a callback the owner reads as none, which matches only a binding that has no owner.
  return call.current_owner ? call.current_owner() : std::nullopt;
}

}  // namespace

ApprovalBinding ApprovalBinding::create(std::optional<std::string> owner, Json context, Json input) {
  return ApprovalBinding{.id = new_uuid_v4(), .owner = std::move(owner), .context = std::move(context),
                         .input = std::move(input)};
}

void install_host(const SharedSignals& signals, std::shared_ptr<EventEmitter> emitter, CancelFlag cancel_flag) {
  // Replaces any earlier host; a wait already running keeps the copy it took at its start.
  prompt_desk(signals).filed.lock()->desktop.host = ApprovalHost{.emitter = std::move(emitter), .cancel_flag = cancel_flag};
}

std::expected<void, std::string> authorize(const ApprovalBinding& binding, const SharedSignals& signals,
                                           std::string description, const ApprovalCall& call) {
  const Clock& clock = call.clock != nullptr ? *call.clock : system_clock();
  std::optional<ApprovalHost> host;
  // Copied out so that the desk's lock is not held while the prompt is emitted and the wait goes
  // on.
  host = prompt_desk(signals).filed.read()->desktop.host;
  if (!host) return std::unexpected(std::string(kNoHost));
  if (cancelled(*host, call.stop)) return std::unexpected(std::string(kCancelledBeforeRequest));
  if (owner_now(call) != binding.owner) return std::unexpected(std::string(kOwnerChanged));

  Json params = Json::object();
  params["title"] = kApprovalTitle;
  params["content"] = description;
  const std::string approval_id = approval::add(signals, std::string(kDesktopActionKind), std::string(kApprovalTitle),
                                                std::move(description), Json::object(), clock);
  auto channel = std::make_shared<ReplyChannel>();
  // The approval lives from its filing: a deadline read after the prompt was shown would move with any time
  // the showing took (with an injected clock, a clock moved meanwhile put the end out of reach for good).
  const auto filed = clock.now();
  const auto deadline = filed + kApprovalLife;
  {
    // Filed before the prompt is emitted, so even an immediate answer finds its ticket.
    prompt_desk(signals).filed.lock()->desktop.tickets.insert_or_assign(approval_id, Ticket(binding, filed, channel));
  }
  // From here on each return removes record and ticket through this guard.
  PendingGuard pending(approval_id, signals, host->emitter, channel);
  if (host->emitter) {
    host->emitter->emit(VelkorEvent{events::SecurityCheck{.action_id = approval_id,
                                                          .tool = std::string(kApprovalTool),
                                                          .params = dump_compact(params),
                                                          .risk = RiskLevel::Critical,
                                                          .reason = std::string(kApprovalReason)}});
  }
  ReplyChannel::Waited waited;
  for (;;) {
    if (cancelled(*host, call.stop)) return std::unexpected(std::string(kCancelledWhileWaiting));
    // An answer or a dropped ticket already there is taken before the life's end is looked at.
    waited = channel->take();
    if (waited.answer || waited.closed) break;
    const auto now = clock.now();
    // The end itself counts as expired, as in resolve: an approval filed at t with life L can be
    // answered before t + L, not at it.
    if (now >= deadline) return std::unexpected(std::string(kTimedOut));
    // Woken by the answer, the dropped ticket or the stop (the run's, else the application's switch),
    // whichever comes first; else at the life's end.
    std::stop_source wake;
    // If the token was stopped between take and this line, the callback runs in its constructor,
    // so the sleep ends at once and no answer is missed. Both callbacks are declared after wake
    // and so destroyed before it, which keeps their reference valid.
    const std::stop_callback on_answer(channel->rung(), [&wake] { wake.request_stop(); });
    const std::stop_callback on_stop(call.stop.stop_possible() ? call.stop : host->cancel_flag.token(),
                                     [&wake] { wake.request_stop(); });
    clock.sleep_for(deadline - now, wake.get_token());
  }
  if (!waited.answer) return std::unexpected(std::string(kTicketDropped));
  // Checked again after waking, since the owner, the stop or the clock may have changed while the
  // answer was on its way.
  const bool valid = waited.answer->binding == binding && owner_now(call) == binding.owner &&
                     !cancelled(*host, call.stop) && clock.now() < deadline;
  if (!valid) return std::unexpected(std::string(kAnswerInvalid));
  // A rejection is a valid answer too, so it also leaves without the PromptTimeout event.
  pending.keep_prompt();
  if (!waited.answer->approved) return std::unexpected(std::string(kRejected));
  return {};
}

std::expected<void, std::string> resolve(const SharedSignals& signals, std::string_view approval_id, bool approved,
                                         const Clock& clock) {
  std::optional<Ticket> taken;
  std::optional<Ticket> dropped;
  {
    auto filed = prompt_desk(signals).filed.lock();
    const auto now = clock.now();
    const auto record = approval::find_locked(filed->shelf, approval_id, now);
    // An id filed for another kind of approval counts as stale here, but its record stays on the
    // shelf.
    const bool ours = record && record->approval->kind == kDesktopActionKind;
    const bool fresh = ours && now - record->filed_at < kApprovalLife;
    auto& tickets = filed->desktop.tickets;
    const auto it = tickets.find(std::string(approval_id));
    // Record and ticket must both be present and younger than the approval's life; if either
    // fails, whatever is left of this desktop approval is cleared below.
    const bool valid = fresh && it != tickets.end() && now - it->second.created < kApprovalLife;
    if (valid) {
      taken.emplace(std::move(it->second));
      tickets.erase(it);
      (void)approval::remove_locked(filed->shelf, approval_id);
    } else {
      if (ours) (void)approval::remove_locked(filed->shelf, approval_id);
      if (it != tickets.end()) {
        dropped.emplace(std::move(it->second));
        tickets.erase(it);
      }
    }
  }
  dropped.reset();  // closes the channel: a waiter still there ends with kTicketDropped
  if (!taken) return std::unexpected(std::string(kResolveStale));
  // Sent after the desk's lock is released. The answer carries the ticket's binding, which
  // authorize compares with its own.
  const auto sent = taken->reply->send(ReplyChannel::Answer{.binding = taken->binding, .approved = approved});
  if (sent == ReplyChannel::Sent::ReceiverGone) return std::unexpected(std::string(kResolveWaiterGone));
  VLOG_INFO("[SECURITY] desktop action {} {}", approval_id, approved ? "approved" : "rejected");
  return {};
}

bool cancellation_requested(const SharedSignals& signals, std::stop_token stop) {
  if (stop.stop_possible()) return stop.stop_requested();
  auto filed = prompt_desk(signals).filed.read();
  // Without a usable token and without a host nothing can have been cancelled, so this answers
  // false.
  return filed->desktop.host && filed->desktop.host->cancel_flag.is_cancelled();
}

}  // namespace velkor::agent::desktop_approval
