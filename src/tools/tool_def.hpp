#pragma once
// One registered tool and what its handler is given and answers.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "core/tool_types.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"

namespace velkor {
class ServiceBridges;
}

namespace velkor::tools {

// A handler's answer: a ToolResult for whatever the model should read and act on (refusals, bad
// arguments, time-outs), or an error text for conditions the caller reports itself.
using ToolOutcome = std::expected<ToolResult, std::string>;

struct ToolCtx;

// Runs a schedule_cron call against the workflow scheduler; blocks until the action is done. Whatever it
// waits for (the user's answer to an add) it stops waiting for at the call's stop or deadline (`ctx`).
using ScheduleToolCallback = std::function<ToolOutcome(const Json& arguments, const ToolCtx& ctx)>;

// The run a call belongs to: its stop token (each call gets a child of it) and the owner key of the
// execution lease it runs under, so a desktop call made by the run's own handlers re-enters the lease.
struct ToolRun {
  std::stop_token stop;
  std::optional<std::string> execution_owner;
  // The conversation the call is made in, when it is made in one: what the user allowed there (a private
  // page for the browser) holds for that conversation's calls alone.
  std::optional<std::string> conversation;
  // The arguments as the model wrote them, the user's sensitive answers as their placeholders, when they
  // differ from those the handler gets; null: the same. What a tool lists or reports of its call shows these.
  Json shown_arguments;

  // A call made by `run`: stopped with it, under its owner.
  static ToolRun of(const RunCtx& run) { return ToolRun{.stop = run.stop_token(), .execution_owner = run.execution_owner()}; }
};

// What a handler receives besides its arguments.
struct ToolCtx {
  SharedSignals signals;
  std::shared_ptr<const ScheduleToolCallback> schedule_tool_callback;  // null: none installed
  // This call's token: stopped when the run is cancelled or the call is given up (time-out). A handler
  // that waits registers a std::stop_callback or waits on a condition_variable_any with it.
  std::stop_token stop;
  std::optional<std::string> execution_owner;
  std::shared_ptr<const ServiceBridges> bridges;  // null: none installed
  // As ToolRun::shown_arguments: null when the arguments are shown as they are.
  Json shown_arguments;
  // When the registry stops waiting for this call (its time-out); none when nothing waits with a bound.
  // A handler with a wait of its own ends that wait in time to answer.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The run to hand to a nested call, so it is cancelled with this one and shares its lease.
  ToolRun run() const { return ToolRun{.stop = stop, .execution_owner = execution_owner}; }
};

// A handler: any callable taking (const Json&, const ToolCtx&) and answering a ToolOutcome, holding
// whatever services it captured (move-only ones included). Copies share the one callable, so a registry
// snapshot copies its tools cheaply; calls may come from several threads at once, so the callable is
// invoked as const and must be safe to call concurrently.
class ToolHandler {
 public:
  ToolHandler() = default;
  ToolHandler(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no handler"

  template <typename F>
    requires(!std::same_as<std::remove_cvref_t<F>, ToolHandler> &&
             !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> &&
             std::is_invocable_r_v<ToolOutcome, const std::remove_cvref_t<F>&, const Json&, const ToolCtx&>)
  ToolHandler(F&& fn)  // NOLINT(google-explicit-constructor): handlers are written as lambdas and functions
      : callable_(make_callable(std::forward<F>(fn))) {}

  ToolOutcome operator()(const Json& arguments, const ToolCtx& ctx) const { return callable_->call(arguments, ctx); }

  explicit operator bool() const { return callable_ != nullptr; }
  // Equal when both share one callable (or both are empty).
  bool operator==(const ToolHandler& other) const { return callable_ == other.callable_; }
  bool operator==(std::nullptr_t) const { return callable_ == nullptr; }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual ToolOutcome call(const Json& arguments, const ToolCtx& ctx) const = 0;
  };
  template <typename F>
  struct Holder final : Callable {
    explicit Holder(F f) : fn(std::move(f)) {}
    ToolOutcome call(const Json& arguments, const ToolCtx& ctx) const override { return std::invoke(fn, arguments, ctx); }
    F fn;
  };

  template <typename F>
  static std::shared_ptr<const Callable> make_callable(F&& fn) {
    using Fn = std::decay_t<F>;
    // A function named directly is never null; only a pointer handed over may be.
    if constexpr (std::is_pointer_v<std::remove_reference_t<F>>) {
      if (fn == nullptr) return nullptr;
    }
    return std::make_shared<const Holder<Fn>>(std::forward<F>(fn));
  }

  std::shared_ptr<const Callable> callable_;
};

struct ToolDef {
  std::string name;  // may contain "::"; the model sees it with "_" in its place
  std::string description;
  Json parameters;  // JSON schema of the arguments, keys in insertion order
  ToolCategory category = ToolCategory::General;
  ToolHandler handler = nullptr;
  std::vector<std::string> depends;  // filled from the tool dependencies file, empty at registration
  // Family, lease, time-out, HUD, groups and loop role: from the tool's spec, or set where it is registered.
  ToolDeclaration declared;
};

// The fixed success result of this area's handlers: output, no error, exit code 0.
inline ToolResult success_result(std::string output) {
  return ToolResult{.success = true, .output = std::move(output), .error = std::nullopt, .exit_code = 0};
}

}  // namespace velkor::tools
