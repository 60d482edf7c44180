#pragma once
// The single in-process execution lease. Desktop automation, browser automation and agent runs must not
// overlap: two holders driving the same mouse or tab would corrupt each other's work. The gate is one
// slot; a holder is named by an owner key, so work belonging to the holder (a desktop tool called by the
// run that holds the slot) re-enters instead of being refused by its own run.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor {

enum class LeaseKind : std::uint8_t { ExecutionBody = 0, ManualTool = 1 };
enum class ResourceClass : std::uint8_t { Desktop = 0, Browser = 1, ExecutionBody = 2 };

// Labels shown in refusal texts ("任务执行", "手动工具操作"; "桌面自动化", "浏览器控制", "任务执行") and the
// names used in log lines ("execution_body", "manual_tool"; "desktop", "browser", "execution_body").
std::string_view lease_kind_label(LeaseKind k);
std::string_view lease_kind_name(LeaseKind k);
std::string_view resource_class_label(ResourceClass c);
std::string_view resource_class_name(ResourceClass c);

// The occupant of the slot.
struct Holder {
  std::string label;  // "{class label} ({kind label})"
  std::string owner;
  Clock::Steady::time_point acquired_at;
  std::uint64_t token = 0;
  LeaseKind kind = LeaseKind::ExecutionBody;
  ResourceClass resource_class = ResourceClass::ExecutionBody;
};

// A refused request; an ordinary result that callers turn into their own failure text.
struct LeaseBusy {
  std::string holder;  // the holder's label
  std::uint64_t held_ms = 0;
  LeaseKind requested_kind = LeaseKind::ExecutionBody;
  LeaseKind holder_kind = LeaseKind::ExecutionBody;
  ResourceClass requested_class = ResourceClass::ExecutionBody;
  ResourceClass holder_class = ResourceClass::ExecutionBody;

  // "automation_busy: {holder class label}正在被占用，请稍后再试（当前：{holder kind label}）"
  std::string to_string() const;
};

class AutomationGate;

// A granted lease; frees the slot when dropped. A re-entry lease (granted to the owner already holding
// the slot) has no gate and token 0 and frees nothing.
class AutomationLease {
 public:
  AutomationLease(AutomationLease&& other) noexcept;
  AutomationLease& operator=(AutomationLease&& other) noexcept;
  AutomationLease(const AutomationLease&) = delete;
  AutomationLease& operator=(const AutomationLease&) = delete;
  ~AutomationLease();

  std::uint64_t token() const { return token_; }
  ResourceClass resource_class() const { return class_; }
  LeaseKind kind() const { return kind_; }
  bool is_reentry() const { return token_ == 0; }

 private:
  friend class AutomationGate;
  AutomationLease(std::shared_ptr<AutomationGate> gate, std::uint64_t token, ResourceClass c, LeaseKind k)
      : gate_(std::move(gate)), token_(token), class_(c), kind_(k) {}
  void release();

  std::shared_ptr<AutomationGate> gate_;
  std::uint64_t token_;
  ResourceClass class_;
  LeaseKind kind_;
};

class AutomationGate : public std::enable_shared_from_this<AutomationGate> {
  struct Key {};

 public:
  using Slot = Locked<std::optional<Holder>>;

  // The gate is shared by reference counting; leases keep it alive.
  static std::shared_ptr<AutomationGate> create(const Clock& clock = system_clock());
  AutomationGate(Key, const Clock& clock) : clock_(&clock) {}

  // Never waits. Only the owner decides: class and kind are recorded and reported, nothing more.
  [[nodiscard]] std::expected<AutomationLease, LeaseBusy> try_acquire(ResourceClass resource_class, LeaseKind kind, std::string owner);

  // The slot's guard (taken even when an earlier holder failed inside), to look at the current holder.
  Slot::WriteGuard lock() { return slot_.lock(); }

 private:
  friend class AutomationLease;
  void release(std::uint64_t token);
  std::uint64_t held_ms(const Holder& h) const;

  const Clock* clock_;
  Slot slot_;
  // Advanced only while the slot's lock is held; 0 never names a grant.
  std::atomic<std::uint64_t> next_token_{1};
};

// "execution-body:{label}:{uuid v4}"
std::string execution_body_owner(std::string_view label);

// How runs claim the gate: a fresh owner key for `label` (the operation starting the run, e.g.
// "submit_user_message"), an execution-body lease under it, and the key to run the body with. A refusal
// is logged and answered with the busy text.
[[nodiscard]] std::expected<std::pair<AutomationLease, std::string>, std::string> acquire_execution_body_with_owner(
    const std::shared_ptr<AutomationGate>& gate, std::string_view label);

}  // namespace velkor
