/*
 * Carries out a browser tool call from the name lookup to the final answer. A call takes the
 * automation lock, makes sure a browser is there, and runs the operation; a dead connection leads
 * to one reconnect and, where repeating is allowed, one more run. Each of these blocking backend
 * calls goes to the handler pool as a step, while the calling thread waits with a bound and can
 * give up on time-out or cancellation. Since a step may still be running after the wait has given
 * it up, whatever it uses is copied or shared, not borrowed from the caller.
 */
#include "browser_tools/entry.hpp"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "browser_tools/definitions.hpp"
#include "core/automation_lock.hpp"
#include "tools/execution.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"

namespace velkor::browser_tools {
namespace {

using tools::ToolHandlerPool;
using tools::ToolOutcome;
using tools::ToolRun;

using SteadyClock = std::chrono::steady_clock;

// A whole non-negative integer member in milliseconds, as whole seconds; none otherwise.
std::optional<std::chrono::seconds> whole_seconds(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  // Division drops the remainder: 7500 ms gives 7 s, and 999 ms gives 0 s.
  if (it->is_number_unsigned()) return std::chrono::seconds(it->get<std::uint64_t>() / 1000);
  // Reached by integers stored as signed. A negative one gives none, and so does 1500.0, which is
  // stored as a floating-point number.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return std::chrono::seconds(it->get<std::int64_t>() / 1000);
  }
  return std::nullopt;
}

// How a step handed to the pool ended.
enum class StepEnd : std::uint8_t { Done, TimedOut, Cancelled, NotStarted };

// The meeting point of the waiting thread and the worker, guarded by `mutex`. Both hold it through
// a shared_ptr, because a step given up stores its value after run_step has returned.
template <typename T>
struct StepState {
  std::mutex mutex;
  // The _any variant is needed for a wait that also takes a stop token.
  std::condition_variable_any cv;
  std::optional<T> value;
};

// Runs `body(stop)` on the handler pool and waits for it until `timeout` passes or the run stops; the step's
// own stop is requested when the wait gives it up, so it ends soon after and releases what it holds.
template <typename T, typename Body>
StepEnd run_step(ToolHandlerPool& pool, const ToolRun& run, std::chrono::milliseconds timeout, Body body,
                 std::optional<T>& out) {
  const std::stop_token& run_stop = run.stop;
  auto step = std::make_shared<std::stop_source>();
  auto state = std::make_shared<StepState<T>>();
  // A run stopped already submits nothing to the pool.
  if (run_stop.stop_requested()) return StepEnd::Cancelled;
  // Passes the run's stop on to the step. If the stop came just after the check above, the
  // callback runs at once in this constructor, so it is not lost. Returning from run_step
  // unregisters it.
  std::stop_callback forward(run_stop, [step] { step->request_stop(); });
  auto submitted = pool.submit_for(run.execution_owner, [body = std::move(body), state, token = step->get_token()]() mutable {
    std::optional<T> value;
    try {
      value.emplace(body(token));
    } catch (const std::exception& e) {
      VLOG_ERROR("[BROWSER] browser step failed: {}", e.what());
    } catch (...) {
      VLOG_ERROR("[BROWSER] browser step failed");
    }
    {
      // The value is stored under the mutex and announced afterwards, so the waiter cannot miss it
      // between testing its condition and falling asleep.
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      if (!state->value) state->value.emplace();
    }
    state->cv.notify_all();
  });
  if (!submitted) return StepEnd::NotStarted;
  std::unique_lock lock(state->mutex);
  const auto deadline = SteadyClock::now() + timeout;
  std::stop_token wait_stop = run_stop;
  // Ends at the value, the run's stop or the deadline, whichever comes first. The condition is
  // tested before sleeping, so a step that finished before the wait began is seen too.
  state->cv.wait_until(lock, wait_stop, deadline, [&] { return state->value.has_value(); });
  // The value is looked at before the reason for waking: an answer that arrived together with a
  // stop or the deadline still counts as Done.
  if (state->value) {
    out = std::move(state->value);
    return StepEnd::Done;
  }
  // Released before the stop is requested, because request_stop runs the registered callbacks on
  // this thread and the worker needs the mutex to store its late value.
  lock.unlock();
  step->request_stop();
  // A stop seen only once the deadline has passed is reported as a time-out, not as a
  // cancellation.
  return run_stop.stop_requested() && SteadyClock::now() < deadline ? StepEnd::Cancelled : StepEnd::TimedOut;
}

}  // namespace

std::chrono::seconds browser_tool_timeout(BrowserTimeoutRule rule, const Json& arguments) {
  switch (rule) {
    case BrowserTimeoutRule::Standard: return kBrowserStandardTimeout;
    case BrowserTimeoutRule::Navigation: return kBrowserNavigationTimeout;
    // A `timeout_ms` of 7500 gives 7 + 5 = 12 s. The margin lets the operation reach its own limit
    // and answer before this wait gives it up. Without a usable value the result is 10 s, with no
    // margin added.
    case BrowserTimeoutRule::WaitFor: {
      const auto wait = whole_seconds(arguments, "timeout_ms");
      return wait ? *wait + kBrowserWaitForMargin : kBrowserWaitForDefault;
    }
    // An `effect_verify_ms` of 2500 gives 15 + 2 = 17 s; without it the standard 15 s remain.
    case BrowserTimeoutRule::EffectVerify:
      return kBrowserStandardTimeout + whole_seconds(arguments, "effect_verify_ms").value_or(std::chrono::seconds(0));
  }
  return kBrowserStandardTimeout;
}

std::string browser_timeout_text(std::string_view name, std::uint64_t seconds) {
  return fmt::format("Browser '{}' timed out after {}s", name, seconds);
}

std::string browser_unresponsive_text(std::string_view name, std::uint64_t seconds) {
  return fmt::format(
      "Browser '{}' timed out after {}s: the browser's DevTools connection no longer answers, but its process is "
      "still running, so it was not killed (it may be busy, or be the user's own browser with open work). Wait and "
      "retry, or restart the browser yourself.",
      name, seconds);
}

std::string browser_dead_connection_text(std::string_view name, std::string_view error) {
  return fmt::format(
      "Browser '{}' failed with a dead CDP connection ({}); the browser was restarted, but the operation may have "
      "already executed before the connection dropped — 请核实页面状态后再手动重试（写操作不自动重试）.",
      name, error);
}

std::string browser_reconnect_failed_text(std::string_view error) {
  return fmt::format("Browser reconnect failed: {}", error);
}

namespace {

// The browser family the registry is given: the backend's built operations, run one at a time under
// the cross-process automation lock.
class BrowserEntry final : public tools::BrowserToolFamily {
 public:
  BrowserEntry(std::shared_ptr<const BrowserToolBackend> backend, BrowserEntryTiming timing)
      : backend_(std::move(backend)), timing_(timing) {}

  std::vector<ToolDefinition> definitions() const override {
    auto all = browser_tool_schemas();
    // erase_if keeps the order of the tools that stay.
    std::erase_if(all, [this](const ToolDefinition& d) { return !built(d.function.name); });
    return all;
  }

  std::optional<tools::ToolDeclaration> declaration(std::string_view name) const override {
    if (!built(name)) return std::nullopt;
    return browser_declaration(name);
  }

  ToolOutcome execute(const tools::ToolRegistry& registry, std::string_view name, const Json& arguments,
                      const ToolRun& run) const override;

 private:
  // The one test behind listing, declaring and executing, so a tool that is offered is also one
  // that execute accepts. Without a backend no name passes, which is why execute may use the
  // backend freely after this test.
  std::optional<BrowserOperationRow> built(std::string_view name) const {
    auto row = backend_ ? backend_->operation(name) : std::nullopt;
    if (!row || !row->built) return std::nullopt;
    return row;
  }

  std::shared_ptr<const BrowserToolBackend> backend_;
  BrowserEntryTiming timing_;
};

ToolOutcome BrowserEntry::execute(const tools::ToolRegistry& registry, std::string_view name, const Json& arguments,
                                  const ToolRun& run) const {
  // Looked up before the lock is taken, so an unknown name does not wait for another call to
  // finish.
  const std::optional<BrowserOperationRow> row = built(name);
  if (!row) return std::unexpected(tools::unknown_tool_text(name));
  // Arguments the model sent as text that was not JSON come kept whole under "__raw".
  if (arguments.is_object() && arguments.size() == 1 && arguments.contains("__raw")) {
    return ToolResult::failure(fmt::format(
        "{}: the arguments were not valid JSON, so nothing was done; send them again as one JSON object (for "
        "example {{\"url\": \"https://example.com\"}})",
        name));
  }

  // Every browser call, read-only ones included, drives the one shared browser: the cross-process lock
  // keeps another Agent's calls out meanwhile. It is held by this wait, so a call given up releases it.
  const AutomationLock lock;
  auto guard = lock.acquire(name);
  if (!guard) return ToolResult::failure(std::move(guard.error()));

  // Steps capture this shared pointer by value, which keeps the backend alive for a step that
  // outlasts the call.
  const std::shared_ptr<const BrowserToolBackend> held = backend_;
  ToolHandlerPool& pool = registry.handler_pool();
  const std::chrono::milliseconds launch_bound = timing_.launch_bound.value_or(kBrowserLaunchBound);
  const std::chrono::seconds timeout = browser_tool_timeout(row->timeout, arguments);
  // The registry's override changes how long the operation is waited for; `seconds`, used in the
  // texts, stays the tool's own time-out.
  const std::chrono::milliseconds wait = registry.execution_timing().timeout_override.value_or(timeout);
  const auto seconds = static_cast<std::uint64_t>(timeout.count());

  const auto launch_seconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kBrowserLaunchBound).count());
  // A launch, reconnect or operation step that did not answer within `seconds`: cancelled, timed out or
  // never started.
  auto unfinished = [&](StepEnd end, std::uint64_t waited) -> ToolOutcome {
    switch (end) {
      case StepEnd::Cancelled: return registry.settle_cancellation(name, run.execution_owner);
      case StepEnd::NotStarted: return std::unexpected(fmt::format("Browser '{}' could not be started: no free worker", name));
      case StepEnd::TimedOut:
      // Callers come here for steps that are not Done; the case is listed to complete the switch.
      case StepEnd::Done: break;
    }
    VLOG_ERROR("[BROWSER] {} timed out after {}s", name, waited);
    // Asked on the time-out path alone, to choose between the two time-out texts.
    if (held->unresponsive_but_alive()) return std::unexpected(browser_unresponsive_text(name, waited));
    return std::unexpected(browser_timeout_text(name, waited));
  };

  // Two layers: the outer optional is empty until the step answers, and the inner one holds the
  // text of a failed launch, or nothing when the browser is ready.
  std::optional<std::optional<std::string>> launched;
  StepEnd end = run_step(pool, run, launch_bound,
                         [held](std::stop_token stop) { return held->ensure_browser(stop); }, launched);
  if (end != StepEnd::Done) return unfinished(end, launch_seconds);
  if (*launched) return std::unexpected(std::move(**launched));

  // Used for the first run and for the repeat. Name, arguments and conversation are copied into
  // the step on each call, since a step given up may still read them after execute has returned.
  auto operate = [&](std::optional<BrowserOpAnswer>& answer) {
    return run_step(
        pool, run, wait,
        [held, op = std::string(name), args = arguments, conversation = run.conversation.value_or("")](std::stop_token stop) {
          return held->run(op, args, conversation, stop);
        },
        answer);
  };
  std::optional<BrowserOpAnswer> answer;
  end = operate(answer);
  if (end != StepEnd::Done) return unfinished(end, seconds);
  if (!answer->dead_connection) return std::move(answer->outcome);

  // Taken now, while `answer` still holds the first run's outcome.
  const std::string dropped = answer->outcome ? answer->outcome->error.value_or("connection closed") : answer->outcome.error();
  VLOG_WARN("[BROWSER] {}: dead DevTools connection, reconnecting", name);
  // Reconnecting comes before the question whether to repeat, so a page-changing call that is not
  // repeated still leaves a connected browser for the next one.
  std::optional<std::optional<std::string>> reconnected;
  end = run_step(pool, run, launch_bound,
                 [held](std::stop_token stop) { return held->reconnect(stop); }, reconnected);
  if (end != StepEnd::Done) return unfinished(end, launch_seconds);
  if (*reconnected) return std::unexpected(browser_reconnect_failed_text(**reconnected));
  // A page-changing operation may have acted before the connection dropped, unless it had not reached its
  // page yet (a browser that quit with its last window as the call came).
  if (!row->read_only && !answer->untouched) return std::unexpected(browser_dead_connection_text(name, dropped));

  // The repeat gets the full wait again. At the default bounds a standard call can thus take up to
  // 60 + 15 + 60 + 15 = 150 s in its steps, besides the wait for the lock.
  answer.reset();
  end = operate(answer);
  if (end != StepEnd::Done) return unfinished(end, seconds);
  // A second dead connection is not followed by another reconnect. An outcome that came as a
  // result is turned into an error here; one that is an error already is returned below as it
  // stands.
  if (answer->dead_connection && answer->outcome) {
    return std::unexpected(answer->outcome->error.value_or("dead CDP connection"));
  }
  return std::move(answer->outcome);
}

}  // namespace

std::shared_ptr<const tools::BrowserToolFamily> make_browser_entry(std::shared_ptr<const BrowserToolBackend> backend,
                                                                   BrowserEntryTiming timing) {
  return std::make_shared<const BrowserEntry>(std::move(backend), timing);
}

}  // namespace velkor::browser_tools
