#include "core/automation_gate.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor {

std::string_view lease_kind_label(LeaseKind k) {
  switch (k) {
    case LeaseKind::ExecutionBody: return "任务执行";
    case LeaseKind::ManualTool: return "手动工具操作";
  }
  return "";
}

std::string_view lease_kind_name(LeaseKind k) {
  switch (k) {
    case LeaseKind::ExecutionBody: return "execution_body";
    case LeaseKind::ManualTool: return "manual_tool";
  }
  return "";
}

std::string_view resource_class_label(ResourceClass c) {
  switch (c) {
    case ResourceClass::Desktop: return "桌面自动化";
    case ResourceClass::Browser: return "浏览器控制";
    case ResourceClass::ExecutionBody: return "任务执行";
  }
  return "";
}

std::string_view resource_class_name(ResourceClass c) {
  switch (c) {
    case ResourceClass::Desktop: return "desktop";
    case ResourceClass::Browser: return "browser";
    case ResourceClass::ExecutionBody: return "execution_body";
  }
  return "";
}

std::string LeaseBusy::to_string() const {
  return fmt::format("automation_busy: {}正在被占用，请稍后再试（当前：{}）", resource_class_label(holder_class),
                     lease_kind_label(holder_kind));
}

// ---- lease ----

AutomationLease::AutomationLease(AutomationLease&& other) noexcept
    : gate_(std::move(other.gate_)), token_(other.token_), class_(other.class_), kind_(other.kind_) {
  other.token_ = 0;
}

AutomationLease& AutomationLease::operator=(AutomationLease&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    token_ = other.token_;
    class_ = other.class_;
    kind_ = other.kind_;
    other.token_ = 0;
  }
  return *this;
}

AutomationLease::~AutomationLease() { release(); }

void AutomationLease::release() {
  if (token_ == 0 || !gate_) return;
  // Give up the gate first, so a lease releases at most once.
  std::shared_ptr<AutomationGate> gate = std::move(gate_);
  gate->release(token_);
}

// ---- gate ----

std::shared_ptr<AutomationGate> AutomationGate::create(const Clock& clock) {
  return std::make_shared<AutomationGate>(Key{}, clock);
}

std::uint64_t AutomationGate::held_ms(const Holder& h) const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - h.acquired_at).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::expected<AutomationLease, LeaseBusy> AutomationGate::try_acquire(ResourceClass resource_class, LeaseKind kind,
                                                                      std::string owner) {
  auto slot = slot_.lock();
  if (!slot->has_value()) {
    const std::uint64_t token = next_token_.fetch_add(1);
    *slot = Holder{
        .label = fmt::format("{} ({})", resource_class_label(resource_class), lease_kind_label(kind)),
        .owner = std::move(owner),
        .acquired_at = clock_->now(),
        .token = token,
        .kind = kind,
        .resource_class = resource_class,
    };
    return AutomationLease(shared_from_this(), token, resource_class, kind);
  }
  const Holder& holder = **slot;
  if (holder.owner == owner) return AutomationLease(nullptr, 0, resource_class, kind);

  const std::uint64_t held = held_ms(holder);
  VLOG_DEBUG("[automation-gate] 拒绝 {} ({}) ← {} ({}) 仍持有 slot {}ms", resource_class_name(resource_class),
             lease_kind_name(kind), resource_class_name(holder.resource_class), holder.owner, held);
  return std::unexpected(LeaseBusy{
      .holder = holder.label,
      .held_ms = held,
      .requested_kind = kind,
      .holder_kind = holder.kind,
      .requested_class = resource_class,
      .holder_class = holder.resource_class,
  });
}

void AutomationGate::release(std::uint64_t token) {
  auto slot = slot_.lock();
  if (!slot->has_value()) {
    VLOG_WARN("[automation-gate] 忽略释放：slot 已空（token {}）", token);
    return;
  }
  const Holder& holder = **slot;
  if (holder.token != token) {
    VLOG_WARN("[automation-gate] 忽略迟到的释放：token {} != 当前 {}", token, holder.token);
    return;
  }
  VLOG_DEBUG("[automation-gate] 释放 slot: {} (owner={}) 持有 {}ms", resource_class_name(holder.resource_class),
             holder.owner, held_ms(holder));
  slot->reset();
}

std::string execution_body_owner(std::string_view label) {
  return fmt::format("execution-body:{}:{}", label, new_uuid_v4());
}

[[nodiscard]] std::expected<std::pair<AutomationLease, std::string>, std::string> acquire_execution_body_with_owner(
    const std::shared_ptr<AutomationGate>& gate, std::string_view label) {
  std::string owner = execution_body_owner(label);
  auto lease = gate->try_acquire(ResourceClass::ExecutionBody, LeaseKind::ExecutionBody, owner);
  if (!lease) {
    std::string busy = lease.error().to_string();
    VLOG_WARN("[resource-gate] 拒绝执行体 {}：{}", label, busy);
    return std::unexpected(std::move(busy));
  }
  return std::pair<AutomationLease, std::string>(std::move(*lease), std::move(owner));
}

}  // namespace velkor
