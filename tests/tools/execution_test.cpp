/*
 * Exercises the path of a tool call through the registry: routing to a desktop, browser or
 * registered tool, the in-process lease and the cross-process lock around it, the handler pool
 * with its time-outs and cancellation, and the permission and security checks of the manual path.
 * DesktopRouting uses a family that records what was held while it ran. HandlerRuns uses handlers
 * that signal through a shared Gate, so a test can hold a handler in a known state, let the
 * registry give up on it, and then release it. Outcomes have two failure forms, an error or a
 * result marked as failed, and the tests tell them apart throughout.
 */
#include "tools/execution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tools/builtin/registrations.hpp"
#include "tools/tool_services.hpp"

#include "core/automation_lock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "tools/background_tasks.hpp"
#include "tools/handler_pool.hpp"
#include "tools/registry.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace velkor::tools {
namespace {

using namespace std::chrono_literals;
using velkor::testing::LogCapture;
using velkor::testing::TempHome;

// ---- a desktop family that records what it saw while running a call ----

struct Observation {
  std::string call;       // "desktop:<name>" or "semantic:<name>"
  // Both flags are sampled while the call is running. Once execute() has returned, lease and lock
  // have been given back and could no longer be seen.
  bool lease_held = false;
  bool lock_held = false;
  std::optional<std::string> owner;  // the run's owner, as a semantic call receives it
};

// Declares desktop, semantic and browser names and answers each desktop or semantic call with a
// fixed success. Before answering it notes the call, the state of the gate and of the lock file,
// and the owner. Only the latest observation is kept. The interface is const, hence the mutable
// members.
class RecordingFamily final : public DesktopToolFamily {
 public:
  explicit RecordingFamily(std::shared_ptr<AutomationGate> gate) : gate_(std::move(gate)) {}

  // What the desktop area declares of its tools: the semantic set takes the lease for every call; the
  // capture tools always, and the input tools when a call points at captured state; the rest only lock.
  std::optional<FamilyToolDeclaration> declaration(std::string_view name) const override {
    // Both tables are static and hold views of string literals, so the views stay valid for the
    // whole program.
    static const std::set<std::string_view> semantic{
        "desktop_agent_step",      "desktop_target_bind",      "desktop_targets_list",     "desktop_verify_state",
        "desktop_semantic_action", "desktop_semantic_observe", "desktop_semantic_execute", "desktop_semantic_candidate"};
    // LeaseNeed::desktop() asks for the lease on each call. The targeted form names the arguments
    // that make a call lease-bound; the drag tool lists four of them, as either end of the drag
    // can refer to captured state.
    static const std::map<std::string_view, LeaseNeed> leased{
        {"desktop_screenshot", LeaseNeed::desktop()},
        {"desktop_perceive", LeaseNeed::desktop()},
        {"desktop_window_screenshot", LeaseNeed::desktop()},
        {"desktop_mouse", LeaseNeed::desktop_when_targeted({"capture_id", "element_id"})},
        {"desktop_mouse_drag",
         LeaseNeed::desktop_when_targeted({"start_capture_id", "start_element_id", "end_capture_id", "end_element_id"})},
        {"desktop_input", LeaseNeed::desktop_when_targeted({"target_locator"})}};
    // Starts from the traits of the family and replaces the lease alone, so all other properties
    // stay those of the family.
    auto declared = [](ToolFamily family, LeaseNeed lease) {
      FamilyToolDeclaration d = family_traits(family);
      d.lease = std::move(lease);
      return d;
    };
    // Has to come before the prefix test below: the semantic names also start with "desktop_" and
    // would otherwise be declared as plain desktop tools without a lease.
    if (semantic.contains(name)) return declared(ToolFamily::SemanticDesktop, LeaseNeed::desktop());
    if (auto it = leased.find(name); it != leased.end()) return declared(ToolFamily::Desktop, it->second);
    // "desktop_registered" is left out so that one name with the desktop prefix belongs to no
    // family and can be served by an ordinary registered tool.
    if (name.starts_with("desktop_") && name != "desktop_registered") return declared(ToolFamily::Desktop, {});
    if (name.starts_with("browser_")) return declared(ToolFamily::Browser, {});
    return std::nullopt;
  }

  ToolOutcome execute_desktop_tool(const ToolRegistry&, const DesktopClient&, std::string_view name,
                                   const Json&, const ToolRun&) const override {
    observe("desktop:" + std::string(name));
    return success_result("desktop ran");
  }
  ToolOutcome execute_semantic_desktop_tool(const ToolRegistry&, std::string_view name, const Json&,
                                            const ToolRun& run) const override {
    // The owner is recorded for semantic calls alone; a desktop call leaves it empty.
    observe("semantic:" + std::string(name), run.execution_owner);
    return success_result("semantic ran");
  }

  // Returns a copy made under the mutex, because a call may be observed on a pool thread while the
  // test thread reads.
  std::optional<Observation> last() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void observe(std::string call, std::optional<std::string> owner = std::nullopt) const {
    // Gate and lock file are examined before mutex_ is taken, so the two locks are not held
    // together. The lock counts as held when its file exists, and without a gate the lease counts
    // as not held.
    Observation o{.call = std::move(call),
                  .lease_held = gate_ && gate_->lock()->has_value(),
                  .lock_held = std::filesystem::exists(automation_lock_dir() / "automation.lock"),
                  .owner = std::move(owner)};
    std::lock_guard lock(mutex_);
    last_ = std::move(o);
  }

  std::shared_ptr<AutomationGate> gate_;
  mutable std::mutex mutex_;
  mutable std::optional<Observation> last_;
};

ToolOutcome registered_answer(const Json&, const ToolCtx&) { return success_result("registered ran"); }

// Leaves the declared traits at their defaults; tests that need a family or a role set it on the
// returned value before registering.
ToolDef plain_tool(std::string name, ToolHandler handler, ToolCategory category = ToolCategory::General) {
  return ToolDef{.name = std::move(name),
                 .description = "d",
                 .parameters = Json{{"type", "object"}},
                 .category = category,
                 .handler = handler,
                 .depends = {}};
}

std::shared_ptr<const ToolServices> services_with(std::shared_ptr<const DesktopToolFamily> family) {
  auto services = ToolServices::in_memory();
  services.desktop_family = std::move(family);
  return std::make_shared<const ToolServices>(std::move(services));
}

// Registry and recording family share one gate. The family can report on the lease the registry
// takes only because both look at the same object.
class DesktopRouting : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and each needs the one before it: the
  // family takes the gate, the services take the family, the registry takes the services.
  DesktopRouting()
      : gate_(AutomationGate::create()),
        family_(std::make_shared<RecordingFamily>(gate_)),
        services_(services_with(family_)),
        registry_(services_) {
    registry_.set_automation_gate(gate_);
  }

  TempHome home_;
  std::shared_ptr<AutomationGate> gate_;
  std::shared_ptr<RecordingFamily> family_;
  std::shared_ptr<const ToolServices> services_;
  ToolRegistry registry_;
};

// Ran is a successful result, Failed a result that carries a failure text, and Error an outcome
// without any result. Callers can tell the last two apart, so the tests do too.
enum class Expect { Ran, Failed, Error };

struct RouteCase {
  std::string label;
  std::string name;
  Json arguments;
  // False stands for a role that may not use automation tools.
  bool switch_on = true;
  // Whether a desktop client is connected. Semantic tools run without one; the others depend on
  // it.
  bool client = true;
  Expect expect = Expect::Ran;
  std::string text;  // failure or error text; for Ran the executor's call label
  bool lease_held = false;
  bool lock_held = false;
};

// Semantic tools take the lease, no lock, and need no client. Lease-bound desktop calls take both
// and give an error without a client. Other desktop calls take just the lock, and without a client
// they fall through to the registered tools: "desktop_mouse" is then unknown, while
// "desktop_registered" runs. For a targeted tool the presence of the key decides, so an element_id
// of null still binds the lease, whereas the argument x does not.
TEST_F(DesktopRouting, RoutesDesktopFamiliesWithTheirLeaseAndLock) {
  const std::string unknown_mouse = "未知工具「desktop_mouse」。请仅使用工具列表中已注册的工具名，不要编造工具名。";
  const std::vector<RouteCase> cases = {
      {"switch off refuses desktop", "desktop_screenshot", Json::object(), false, true, Expect::Failed,
       "Tool 'desktop_screenshot' is unavailable for this agent role (automation tools disabled)."},
      {"switch off refuses browser", "browser_click", Json::object(), false, true, Expect::Failed,
       "Tool 'browser_click' is unavailable for this agent role (automation tools disabled)."},
      {"switch off, unknown name", "foo", Json::object(), false, true, Expect::Error,
       "未知工具「foo」。请仅使用工具列表中已注册的工具名，不要编造工具名。"},
      {"browser goes to its entry, with no family installed", "browser_navigate", Json::object(), true, true,
       Expect::Error, "未知工具「browser_navigate」。请仅使用工具列表中已注册的工具名，不要编造工具名。"},
      {"semantic: lease, no lock", "desktop_semantic_observe", Json::object(), true, false, Expect::Ran,
       "semantic:desktop_semantic_observe", true, false},
      {"lease-bound always", "desktop_screenshot", Json::object(), true, true, Expect::Ran,
       "desktop:desktop_screenshot", true, true},
      {"lease-bound without client", "desktop_perceive", Json::object(), true, false, Expect::Error,
       "本地桌面服务尚未连接"},
      {"element_id null binds the lease", "desktop_mouse", Json{{"element_id", nullptr}}, true, true, Expect::Ran,
       "desktop:desktop_mouse", true, true},
      {"drag by end capture binds", "desktop_mouse_drag", Json{{"end_capture_id", "c1"}}, true, true, Expect::Ran,
       "desktop:desktop_mouse_drag", true, true},
      {"input with locator binds", "desktop_input", Json{{"target_locator", "x"}}, true, true, Expect::Ran,
       "desktop:desktop_input", true, true},
      {"plain desktop: lock only", "desktop_mouse", Json{{"x", 1}}, true, true, Expect::Ran, "desktop:desktop_mouse",
       false, true},
      {"plain desktop without client falls through", "desktop_mouse", Json::object(), true, false, Expect::Error,
       unknown_mouse},
      {"plain desktop registered, no client", "desktop_registered", Json::object(), true, false, Expect::Ran,
       "registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ToolRegistry fresh(services_);  // its own desktop slot per case
    fresh.set_automation_gate(gate_);
    // The switch is tested before the family routing, so a desktop or browser name is refused even
    // with a client. An unknown name keeps its unknown-tool error.
    fresh.set_automation_tools_enabled(c.switch_on);
    fresh.register_tool(plain_tool("desktop_registered", registered_answer));
    if (c.client) fresh.set_desktop_client(DesktopClient());

    const auto outcome = fresh.execute(c.name, c.arguments, {});
    switch (c.expect) {
      case Expect::Ran: {
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(outcome->success) << outcome->error.value_or("");
        // An ordinary registered tool does not pass through the family, so there is no observation
        // to compare for it.
        if (c.text == "registered") {
          EXPECT_EQ(outcome->output, "registered ran");
          break;
        }
        const auto seen = family_->last();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->call, c.text);
        EXPECT_EQ(seen->lease_held, c.lease_held);
        EXPECT_EQ(seen->lock_held, c.lock_held);
        break;
      }
      case Expect::Failed:
        ASSERT_TRUE(outcome) << outcome.error();
        // The whole result is compared, so a stray output beside the failure text would show up as
        // well.
        EXPECT_EQ(*outcome, ToolResult::failure(c.text));
        break;
      case Expect::Error:
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.text);
        break;
    }
    // Checked for each case, including the refused ones: whatever the route took has to be given
    // back on the failing paths too.
    EXPECT_FALSE(gate_->lock()->has_value()) << "the lease is released after the call";
    EXPECT_FALSE(std::filesystem::exists(automation_lock_dir() / "automation.lock")) << "the lock is released";
  }
}

TEST_F(DesktopRouting, ABusyLeaseOrLockIsReportedByCallKind) {
  registry_.set_desktop_client(DesktopClient());
  {
    // Holds the lease for a different run until the end of this block; the part below needs the
    // gate free again.
    auto other = gate_->try_acquire(ResourceClass::Desktop, LeaseKind::ExecutionBody, "another-run");
    ASSERT_TRUE(other);
    const std::string busy = "automation_busy: 桌面自动化正在被占用，请稍后再试（当前：任务执行）";
    // One semantic and one lease-bound desktop tool: the busy gate gives the same error for both,
    // before either reaches the family.
    for (const char* name : {"desktop_semantic_observe", "desktop_screenshot"}) {
      auto outcome = registry_.execute(name, Json::object(), {});
      ASSERT_FALSE(outcome) << name;
      EXPECT_EQ(outcome.error(), busy);
    }
    // Inside the holder's own run the lease is re-entered.
    auto inside = registry_.execute("desktop_screenshot", {}, ToolRun{.stop = {}, .execution_owner = "another-run"});
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_TRUE(inside->success);
  }

  // A second lock object taken directly plays the other process. The pid in the text is therefore
  // that of the test itself.
  const AutomationLock other_process;
  auto held = other_process.acquire("desktop_click");
  ASSERT_TRUE(held) << held.error();
  const std::string lock_text = fmt::format(
      "Automation is busy: another Agent (pid={}) is running 'desktop_click'. Only one Agent can operate the "
      "desktop/browser at a time; retry later.",
      ::getpid());
  // The gate is free now, so this call gets its lease and stops at the lock. A leftover lease here
  // would block later calls of every other owner.
  auto bound = registry_.execute("desktop_screenshot", Json::object(), {});
  ASSERT_FALSE(bound) << "lease-bound call: the lock's text as an error";
  EXPECT_EQ(bound.error(), lock_text);
  EXPECT_FALSE(gate_->lock()->has_value()) << "the lease taken before the lock is given back";
  // "desktop_key" needs no lease, and its caller gets the same lock text as a failed result
  // instead of an error.
  auto plain = registry_.execute("desktop_key", Json::object(), {});
  ASSERT_TRUE(plain) << "other desktop call: the lock's text as a failed result";
  EXPECT_EQ(*plain, ToolResult::failure(lock_text));
}

// A handler of a run calls a lease-bound desktop tool through the registry while the run holds the gate:
// the run's owner travels with the call in the context, so the run's own lease is re-entered; a call of
// another run is refused, and so is a nested call that leaves the context behind (it belongs to no run).
TEST_F(DesktopRouting, AHandlerInsideARunReentersItsRunsLease) {
  registry_.set_desktop_client(DesktopClient());
  // A handler receives arguments and a context but no registry, so the lambda captures a pointer.
  // registry_ is a fixture member and outlives the calls.
  const ToolRegistry* registry = &registry_;
  // Two ways to make the nested call: ctx.run() passes the owner on, a default ToolRun has none.
  // The argument picks between them.
  registry_.register_tool(plain_tool("nested", [registry](const Json& arguments, const ToolCtx& ctx) -> ToolOutcome {
    if (arguments.value("outside_run", false)) return registry->execute("desktop_screenshot", Json::object(), ToolRun{});
    return registry->execute("desktop_screenshot", Json::object(), ctx.run());
  }));
  // Yields the lease together with its owner string. Both live in run, so the gate stays held
  // until the end of the test.
  auto run = acquire_execution_body_with_owner(gate_, "submit_user_message");
  ASSERT_TRUE(run) << run.error();
  const ToolRun own{.stop = {}, .execution_owner = run->second};
  const auto outcome = registry_.execute("nested", Json::object(), own);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, success_result("desktop ran"));
  // The outer call belongs to the holder, but the nested one arrives without an owner and is
  // refused like a stranger's. The owner is not inferred from the thread or from the outer call.
  const auto outside = registry_.execute("nested", Json{{"outside_run", true}}, own);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "automation_busy: 任务执行正在被占用，请稍后再试（当前：任务执行）");
  // Here the context is passed on correctly, but its owner is not the holder, so the result is the
  // same refusal.
  const ToolRun other{.stop = {}, .execution_owner = execution_body_owner("another_run")};
  const auto refused = registry_.execute("nested", Json::object(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "automation_busy: 任务执行正在被占用，请稍后再试（当前：任务执行）");
  // Neither the re-entry nor the two refusals may have released or replaced the outer lease.
  EXPECT_EQ(gate_->lock()->value().owner, run->second) << "the run still holds the gate";

  // A semantic call from a handler on the pool reaches the family with the owner of the run that made it.
  registry_.register_tool(plain_tool("nested_semantic", [registry](const Json&, const ToolCtx& ctx) -> ToolOutcome {
    return registry->execute("desktop_semantic_observe", Json::object(), ctx.run());
  }));
  const auto semantic = registry_.execute("nested_semantic", Json::object(), own);
  ASSERT_TRUE(semantic) << semantic.error();
  ASSERT_TRUE(family_->last());
  EXPECT_EQ(family_->last()->call, "semantic:desktop_semantic_observe");
  EXPECT_EQ(family_->last()->owner, run->second);
}

// The browser entry is reachable: a registered tool of the browser family runs there under the
// cross-process lock (and never through execute()); while none is registered it says so plainly.
TEST_F(DesktopRouting, TheBrowserEntryRunsDeclaredBrowserToolsAndOtherwiseSaysTheyAreNotAvailable) {
  // With no such tool registered, the entry answers with the same error text as for any unknown
  // name.
  EXPECT_EQ(registry_.execute_browser_tool("browser_navigate", Json::object(), {}),
            ToolOutcome(std::unexpected(unknown_tool_text("browser_navigate"))));
  // Atomic because the handler may run on another thread than the test.
  std::atomic<bool> lock_seen{false};
  ToolDef probe = plain_tool("browser_probe", [&lock_seen](const Json&, const ToolCtx&) -> ToolOutcome {
    lock_seen = std::filesystem::exists(automation_lock_dir() / "automation.lock");
    return success_result("page read");
  });
  // The declared family sends the tool to the browser entry; plain_tool alone would leave it an
  // ordinary registered one.
  probe.declared.family = ToolFamily::Browser;
  registry_.register_tool(std::move(probe));
  EXPECT_EQ(registry_.execute_browser_tool("browser_probe", Json::object(), {}), ToolOutcome(success_result("page read")));
  EXPECT_TRUE(lock_seen.load());
  EXPECT_FALSE(std::filesystem::exists(automation_lock_dir() / "automation.lock")) << "the lock is released";
  // The registry's one entry routes it there too, under the same lock.
  lock_seen = false;
  EXPECT_EQ(registry_.execute("browser_probe", Json::object(), {}), ToolOutcome(success_result("page read")));
  EXPECT_TRUE(lock_seen.load());
  // The direct entry has to honour the switch itself, since a caller can reach it without going
  // through execute(). The refusal is a failed result, not an error.
  registry_.set_automation_tools_enabled(false);
  EXPECT_EQ(registry_.execute_browser_tool("browser_probe", Json::object(), {}),
            ToolOutcome(ToolResult::failure(
                "Tool 'browser_probe' is unavailable for this agent role (automation tools disabled).")));
}

TEST_F(DesktopRouting, ALeaseOutsideAnyRunIsAManualOneAndARunReentersItsOwn) {
  EXPECT_TRUE(manual_lease_owner().starts_with("manual-tool:"));
  // The prefix is followed by 36 more characters, 48 in all.
  EXPECT_EQ(manual_lease_owner().size(), std::string("manual-tool:").size() + 36);
  {
    // The outer value says whether the lease was granted, the inner one whether there is a lease
    // at all. Both must be tested before the lease is used.
    auto lease = registry_.acquire_semantic_desktop_lease(std::nullopt);
    ASSERT_TRUE(lease && *lease);
    EXPECT_EQ((*lease)->kind(), LeaseKind::ManualTool);
    EXPECT_TRUE(gate_->lock()->value().owner.starts_with("manual-tool:"));
  }
  {
    // A given owner is stored as it is, without the manual prefix.
    auto lease = registry_.acquire_semantic_desktop_lease("run-7");
    ASSERT_TRUE(lease && *lease);
    EXPECT_EQ(gate_->lock()->value().owner, "run-7");
    // Asked for while the first lease is still alive: the same owner gets a second handle marked
    // as a re-entry instead of a busy error.
    auto again = registry_.acquire_semantic_desktop_lease("run-7");
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->is_reentry());
  }
  // Without a gate there is nothing to hold, so the call succeeds with an empty lease. Callers
  // must not take that for a refusal.
  ToolRegistry no_gate;
  auto none = no_gate.acquire_semantic_desktop_lease(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// ---- time-outs, cancellation, failures of the handler ----

TEST(ToolTimeouts, EachToolRunsForTheSecondsItDeclares) {
  ToolRegistry registry;
  register_base_tools(registry);
  register_leader_only_tools(registry);
  const std::vector<std::pair<std::string, long>> cases = {
      {"system_shell", 1800}, {"system_sleep", 1800},  {"video_generate", 900}, {"video_subtitle_extract", 900},
      {"Read", 180},          {"agent_dispatch", 180}, {"web_search", 120},     {"web_extract", 120},
      {"http_request", 120},  {"image_generate", 120}, {"memory_search", 60},   {"read", 15},
      {"anything_else", 15},
  };
  for (const auto& [name, seconds] : cases) EXPECT_EQ(registry.declared(name).timeout.count(), seconds) << name;
  EXPECT_EQ(registry.declared("system_shell").timeout_notice, TimeoutNotice::BackgroundShell);
  EXPECT_EQ(registry.declared("agent_dispatch").timeout_notice, TimeoutNotice::KeyDispatch);
  EXPECT_EQ(registry.declared("Read").timeout_notice, TimeoutNotice::Generic);
}

// The generic text is compared in full, the two special ones by their beginning and one telling
// phrase.
TEST(ToolTimeouts, MessagesNameTheToolAndTheSeconds) {
  EXPECT_EQ(timeout_message("slow_tool", TimeoutNotice::Generic, 15),
            "工具 'slow_tool' 执行超过 15秒未返回（到达超时上限，非取消）。同步执行无法被超时强制中止，它可能仍在后台运行——"
            "重试前请先核对该工具的副作用实况（文件/窗口/进程），避免重复执行。");
  EXPECT_TRUE(timeout_message("system_shell", TimeoutNotice::BackgroundShell, 1800)
                  .starts_with("工具 'system_shell' 已等待 1800秒仍未结束"));
  const std::string dispatch = timeout_message("agent_dispatch", TimeoutNotice::KeyDispatch, 180);
  EXPECT_TRUE(dispatch.starts_with("工具 'agent_dispatch' 执行超过 180秒未返回"));
  // {brief_path} is meant for the reader of the message; formatting the text must neither fill it
  // in nor drop the braces.
  EXPECT_NE(dispatch.find("「Read {brief_path} and execute it.」"), std::string::npos) << "braces written literally";
}

// A handler that blocks until the test lets it go, then reports that it finished.
struct Gate {
  // The CancelFlags serve as one-shot events here: cancel() sets one, wait_for() blocks until it
  // is set or the time is up. release is set by the test, entered by the handler once it runs.
  CancelFlag release;
  CancelFlag entered;
  CancelFlag done;  // set by a handler as it finishes
  std::atomic<int> finished{0};
  void finish() {
    // Counted before done is set, so a test that has waited for done reads the final count.
    ++finished;
    done.cancel();
  }
};
// The plain handler functions below cannot capture anything and find the current test's Gate
// through this pointer. HandlerRuns sets it and clears it again after the pool has drained.
Gate* g_gate = nullptr;

// Ignores its stop token, like a handler that cannot be interrupted. The 60 seconds bound the
// wait, so a test that fails before releasing it does not hang forever.
ToolOutcome blocking_handler(const Json&, const ToolCtx&) {
  g_gate->entered.cancel();
  g_gate->release.wait_for(60s);
  g_gate->finish();
  return success_result("late result");
}
// Echoes the argument n, so a test can tell its own answer from the result of another call.
ToolOutcome quick_handler(const Json& arguments, const ToolCtx&) {
  return success_result("quick " + arguments.value("n", std::string()));
}
// An exception and a returned error take different ways out: the first is caught and replaced by a
// fixed text, the second reaches the caller unchanged.
ToolOutcome throwing_handler(const Json&, const ToolCtx&) { throw std::runtime_error("index out of range"); }
ToolOutcome error_handler(const Json&, const ToolCtx&) { return std::unexpected("disk on fire"); }
// Waits on its call's stop token (no polling) and records whether the stop reached it; then holds on until
// released, so its answer cannot race the run's own ending.
std::atomic<int> g_stop_seen{0};
ToolOutcome stop_waiting_handler(const Json&, const ToolCtx& ctx) {
  g_gate->entered.cancel();
  if (wait_for_stop(ctx.stop, 60s)) ++g_stop_seen;
  g_gate->release.wait_for(60s);
  g_gate->finish();
  return success_result("stopped");
}

// Runs handlers on a real pool with a cap of four threads, together with a task ledger that the
// test can inspect. Each test starts with the same five tools and a fresh Gate.
class HandlerRuns : public ::testing::Test {
 protected:
  HandlerRuns()
      : pool_(std::make_shared<ToolHandlerPool>(4, 8)),
        ledger_(std::make_shared<BackgroundTaskRegistry>()),
        registry_(services()) {
    // The global state is set before any tool can be called; g_stop_seen would otherwise carry the
    // count of an earlier test.
    g_gate = &gate_;
    g_stop_seen = 0;
    registry_.register_tool(plain_tool("slow_tool", blocking_handler));
    registry_.register_tool(plain_tool("quick_tool", quick_handler));
    registry_.register_tool(plain_tool("boom", throwing_handler));
    registry_.register_tool(plain_tool("broken", error_handler));
    registry_.register_tool(plain_tool("waits_for_stop", stop_waiting_handler));
  }
  // Called from the initialiser list of the constructor, so pool_ and ledger_ must stay declared
  // before registry_.
  std::shared_ptr<const ToolServices> services() const {
    auto services = ToolServices::in_memory();
    services.handler_pool = pool_;
    services.ledger = ledger_;
    return std::make_shared<const ToolServices>(std::move(services));
  }
  // Handlers that were given up still use g_gate. They are released first, then the pool is polled
  // for up to 10 seconds (2000 times 5 ms), and the pointer is cleared last; clearing it earlier
  // would let a running handler dereference null.
  ~HandlerRuns() override {
    gate_.release.cancel();
    for (int i = 0; i < 2000 && pool_->pool().in_flight() > 0; ++i) std::this_thread::sleep_for(5ms);
    g_gate = nullptr;
  }

  // Declared first and so destroyed last, after the pool whose threads may still refer to it.
  Gate gate_;
  std::shared_ptr<ToolHandlerPool> pool_;
  std::shared_ptr<BackgroundTaskRegistry> ledger_;
  ToolRegistry registry_;
};

TEST_F(HandlerRuns, AHandlerSlowerThanItsTimeOutGivesTheTimeOutTextAndItsLateResultIsDropped) {
  // The override takes the place of the declared time-out, which is why the expected text speaks
  // of 1 second.
  registry_.set_execution_timing({.timeout_override = 1s});
  LogCapture logs;
  const auto outcome = registry_.execute("slow_tool", Json::object(), {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ToolResult::failure(timeout_message("slow_tool", TimeoutNotice::Generic, 1)));
  EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{"[TIMEOUT] " + timeout_message("slow_tool", TimeoutNotice::Generic, 1)});
  EXPECT_EQ(gate_.finished.load(), 0) << "the handler still runs, detached";

  gate_.release.cancel();
  // Waits until the late result exists before making the next call; otherwise the check that it
  // does not leak into that call would prove nothing.
  ASSERT_TRUE(gate_.done.wait_for(30s));
  ASSERT_EQ(gate_.finished.load(), 1);
  const auto next = registry_.execute("quick_tool", Json{{"n", "2"}}, {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->output, "quick 2") << "the late result reaches nobody";
}

// A run that hands a lease back waits for the handlers it gave up; they count under their run's owner
// until they return, and a call the pool never took counts for nobody.
TEST_F(HandlerRuns, AGivenUpHandlerCountsUnderItsOwnerUntilItReturns) {
  // The time-out returns control to the caller while the handler keeps its thread. The owner's
  // count therefore has to follow the handler, not the call.
  registry_.set_execution_timing({.timeout_override = 200ms});
  const HandlerOwners& owners = *pool_->owners();
  const auto outcome = registry_.execute("slow_tool", Json::object(), ToolRun{.stop = {}, .execution_owner = "plugin-workflow:a"});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success) << "timed out";
  // A wait of 0 ms is a plain query: false means that something still runs under this owner. The
  // other owner "plugin-workflow:b" is idle all along.
  EXPECT_FALSE(owners.wait_idle("plugin-workflow:a", 0ms)) << "the handler still runs";
  EXPECT_TRUE(owners.wait_idle("plugin-workflow:b", 0ms));
  gate_.release.cancel();
  // Released handlers need a moment to return, so this wait gets real time and ends as soon as the
  // count drops to zero.
  EXPECT_TRUE(owners.wait_idle("plugin-workflow:a", 30s));
  EXPECT_EQ(gate_.finished.load(), 1);

  // A stopped pool takes no call. Had the refused call been counted anyway, its owner would stay
  // busy and a wait for it would run out its whole time.
  pool_->pool().stop();
  const auto refused = registry_.execute("quick_tool", Json::object(), ToolRun{.stop = {}, .execution_owner = "plugin-workflow:a"});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(owners.wait_idle("plugin-workflow:a", 0ms));
}

TEST_F(HandlerRuns, ThePoolGrowsPastHungHandlersAndWarnsNearItsCap) {
  registry_.set_execution_timing({.timeout_override = 200ms});
  LogCapture logs;
  // Each round leaves one more handler blocked on the Gate, so after the loop three of the four
  // threads are taken.
  for (int i = 0; i < 3; ++i) {
    const auto hung = registry_.execute("slow_tool", Json::object(), {});
    ASSERT_TRUE(hung);
    EXPECT_FALSE(hung->success);
  }
  // Raised again so that the quick call cannot time out on a slow machine while its thread starts.
  registry_.set_execution_timing({.timeout_override = 60s});
  const auto answered = registry_.execute("quick_tool", Json{{"n", "4"}}, {});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->output, "quick 4") << "three handlers hang, the fourth call still gets a thread";
  EXPECT_EQ(pool_->pool().thread_count(), 4u);

  const auto warnings = logs.messages("WARN");
  // The load goes 1, 2, 3 and then 4 with the quick call, and the fourth does not warn again.
  ASSERT_EQ(warnings.size(), 1u) << "warned once, when the load reached three of four";
  EXPECT_TRUE(warnings[0].starts_with("[BLOCKING] tool handler pool near its cap: 3 calls running or waiting, cap 4"));
}

// The model gets a fixed text that names the tool, while the text of the exception appears at
// DEBUG level alone. An error the handler returns itself is passed on word for word and stays an
// error.
TEST_F(HandlerRuns, PanicsAnswerTheFixedTextAndErrorTextsPassThrough) {
  LogCapture logs;
  const auto panicked = registry_.execute("boom", Json::object(), {});
  ASSERT_TRUE(panicked);
  const std::string text = "工具 'boom' 执行时发生内部错误（panic），已拦截";
  EXPECT_EQ(*panicked, ToolResult::failure(text)) << "what the handler threw is not handed to the model";
  EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{"[PANIC] " + text});
  EXPECT_EQ(logs.matching("threw"), std::vector<std::string>{"DEBUG [PANIC] boom threw: index out of range"})
      << "it stays in the log";

  const auto broken = registry_.execute("broken", Json::object(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "disk on fire");
}

TEST_F(HandlerRuns, APoolThatCannotTakeTheCallGivesTheThreadFailure) {
  // Stopping the pool up front is a simple way to have the call refused before the handler starts.
  pool_->pool().stop();
  LogCapture logs;
  const auto outcome = registry_.execute("quick_tool", Json{{"n", "1"}}, {});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  // The reason after the prefix comes from the pool, so the test asks just that there is one and
  // that the log carries the same text.
  const std::string prefix = "工具 'quick_tool' 执行线程异常退出: ";
  ASSERT_TRUE(outcome->error);
  EXPECT_TRUE(outcome->error->starts_with(prefix)) << *outcome->error;
  EXPECT_GT(outcome->error->size(), prefix.size()) << "the pool's reason follows";
  EXPECT_EQ(logs.messages("ERROR"), std::vector<std::string>{"[BLOCKING] " + *outcome->error});
}

// The text names 'slow_tool', so tests that expect it must use that tool name, even where they
// install another handler.
const std::string kCancelledMessage =
    "取消已生效：等待已立即解除，工具 'slow_tool' 的执行体已交还控制权。注意：同步执行体本身不可强制中止，它可能仍在"
    "后台收尾 —— 重试前请先核对实况（文件/窗口/进程），避免重复执行。";

// Builds the expected form of a cancellation: a marker and compact JSON on the first line, then
// the message once more as plain text. pid and output_path are null because no process was
// involved.
std::string cancelled_text(const std::string& message) {
  return "__CANCELLED__ " +
         dump_compact(Json{{"terminated", true}, {"pid", nullptr}, {"output_path", nullptr}, {"message", message}}) +
         "\n" + message;
}

TEST_F(HandlerRuns, ARunAlreadyStoppedDoesNotStartTheHandler) {
  CancelFlag cancel;
  cancel.cancel();
  // The flag was set before the run began, and begin_run() keeps it set. Only reset() makes the
  // flag usable for a new run, as a test further down does.
  const auto outcome = registry_.execute("slow_tool", Json::object(), ToolRun::of(cancel.begin_run()));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ToolResult::failure(cancelled_text(kCancelledMessage)));
  EXPECT_FALSE(gate_.entered.is_cancelled()) << "the handler never ran";
}

// The run's stop wakes the waiting call at once (no polling period) and reaches the handler through its
// own token.
TEST_F(HandlerRuns, StoppingTheRunEndsTheWaitAndStopsTheHandler) {
  // Registering the name again replaces the handler from the fixture and keeps the name that the
  // expected text contains.
  registry_.register_tool(plain_tool("slow_tool", stop_waiting_handler));
  const StopSource run;
  // Stops the run only after the handler has entered. An earlier stop would keep the handler from
  // starting, as in the test above, and g_stop_seen would stay 0.
  std::jthread canceller([&] {
    gate_.entered.wait_for(30s);
    run.request_stop();
  });
  const auto outcome = registry_.execute("slow_tool", Json::object(), ToolRun{.stop = run.token(), .execution_owner = {}});
  canceller.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ToolResult::failure(cancelled_text(kCancelledMessage)));
  // The caller already has its answer at this point. The handler is let go afterwards, and done is
  // awaited so that g_stop_seen is final when it is read.
  gate_.release.cancel();
  ASSERT_TRUE(gate_.done.wait_for(30s));
  EXPECT_EQ(g_stop_seen.load(), 1) << "the handler saw its token stopped";
}

// Runs share one stop switch that each run start resets: a handler the previous run gave up must stay
// stopped when the next run starts.
TEST_F(HandlerRuns, ANewRunNeverUnCancelsTheHandlerThePreviousRunGaveUp) {
  CancelFlag cancel;
  // Reads its token after the release and not when the stop arrives. The test releases it once the
  // second run is under way, so the handler reports what the token says after the reset.
  registry_.register_tool(plain_tool("slow_tool", [](const Json&, const ToolCtx& ctx) -> ToolOutcome {
    g_gate->entered.cancel();
    // Stays until released, then reports what its token says.
    g_gate->release.wait_for(60s);
    if (ctx.stop.stop_requested()) ++g_stop_seen;
    g_gate->finish();
    return success_result("late");
  }));
  std::jthread canceller([&] {
    gate_.entered.wait_for(30s);
    cancel.cancel();
  });
  // Returns when canceller sets the flag; the handler itself stays blocked on the Gate and keeps
  // its token.
  const auto first = registry_.execute("slow_tool", Json::object(), ToolRun::of(cancel.begin_run()));
  canceller.join();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->success);

  cancel.reset();  // the next run starts
  // begin_run() after the reset has to give a token of its own. If both runs shared one resettable
  // state, the abandoned handler would read "not stopped" and the count below would be 0.
  const auto second = registry_.execute("quick_tool", Json{{"n", "2"}}, ToolRun::of(cancel.begin_run()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->output, "quick 2") << "the new run is not cancelled";
  gate_.release.cancel();
  ASSERT_TRUE(gate_.done.wait_for(30s));
  EXPECT_EQ(g_stop_seen.load(), 1) << "the abandoned handler still reads stopped";
}

// A time-out gives up only that call: its handler is stopped, the run goes on.
TEST_F(HandlerRuns, ATimedOutCallIsStoppedAloneNotItsRun) {
  // The text gives whole seconds, so 50 ms appears as 0 in the expected message.
  registry_.set_execution_timing({.timeout_override = 50ms});
  registry_.register_tool(plain_tool("slow_tool", stop_waiting_handler));
  const StopSource run;
  const auto outcome = registry_.execute("slow_tool", Json::object(), ToolRun{.stop = run.token(), .execution_owner = {}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ToolResult::failure(timeout_message("slow_tool", TimeoutNotice::Generic, 0)));
  gate_.release.cancel();
  ASSERT_TRUE(gate_.done.wait_for(30s));
  EXPECT_EQ(g_stop_seen.load(), 1);
  // The handler saw a stop while the source of the run is untouched: each call has a token of its
  // own, stopped by the run or by the call's time-out, and nothing flows back to the run.
  EXPECT_FALSE(run.stop_requested());
}

// Starts a real process, since the test is about killing one. It throws on failure because the
// fatal gtest assertions can be used only in functions that return void.
Child start_sleeper() {
  auto child = spawn(SpawnOptions{.program = "sleep", .args = {"30"}});
  if (!child) throw std::runtime_error(child.error().to_string());
  return std::move(*child);
}

// Describes a running child for the ledger but does not register it. retain decides whether a
// cancellation may end the process.
BackgroundTask ledger_entry(BackgroundTaskRegistry& ledger, const Child& child, bool retain) {
  return BackgroundTask{.id = ledger.next_task_id(),
                        .tool = "system_shell",
                        .command = "sleep 30",
                        .pid = static_cast<std::uint32_t>(child.pid()),
                        .started_at_ms = now_ms(),
                        .output_path = std::nullopt,
                        .retain = retain,
                        .start_ticks = std::nullopt};
}

TEST_F(HandlerRuns, CancellingTheShellKillsItsForegroundProcessAndNamesIt) {
  ToolDef shell = plain_tool("system_shell", blocking_handler);
  // plain_tool declares no role, so the shell role is set here by hand; this tool replaces nothing
  // from the fixture.
  shell.declared.role = LoopRole::Shell;
  registry_.register_tool(std::move(shell));
  // Two children that differ in the ledger by nothing but the retain flag and their ids and pids,
  // so the flag alone explains why one ends and the other stays.
  Child foreground = start_sleeper();
  Child retained = start_sleeper();
  const auto foreground_task = ledger_entry(*ledger_, foreground, false);
  const auto retained_task = ledger_entry(*ledger_, retained, true);
  ledger_->register_task(foreground_task);
  ledger_->register_task(retained_task);

  CancelFlag cancel;
  // Set before the call, so the wait ends at once and the 60-second time-out plays no part.
  cancel.cancel();
  registry_.set_execution_timing({.timeout_override = 60s});
  LogCapture logs;
  const auto outcome = registry_.execute("system_shell", Json::object(), ToolRun::of(cancel.begin_run()));

  ASSERT_TRUE(outcome);
  // The notice carries the pid of the foreground process, and the extra line counts the one
  // retained task. The encoded form must contain that pid as a number, where the tests above have
  // null.
  auto notice = CancellationNotice::terminated_notice("sleep 30", foreground_task.pid);
  notice.message += "\n另有 1 个被显式保留的后台任务仍在运行（取消不会杀它们），需按需结束。";
  EXPECT_EQ(*outcome, ToolResult::failure(encode_cancellation(notice)));
  EXPECT_NE(outcome->error->find(fmt::format("\"pid\":{}", foreground_task.pid)), std::string::npos);
  // One line sums up the cleanup: 1 process ended, 1 retained, 0 failed, 0 already gone.
  EXPECT_EQ(logs.messages("INFO"),
            std::vector<std::string>{"[CANCEL] 已终止 1 个前台进程, 保留 1 个, 失败 0 个, 已自行退出 0 个"});

  // Waiting on the child proves that the process really ended, beyond what the notice claims. Its
  // ledger entry must be gone as well.
  auto ended = foreground.wait_for(10s);
  ASSERT_TRUE(ended && *ended) << "the foreground process was killed";
  EXPECT_FALSE(ledger_->get(foreground_task.id));
  // An empty inner value means that the child has not exited yet; the outer check rules out a
  // failed query.
  auto still = retained.try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the retained process runs on";
  // The retained child has to be ended by hand, or its sleep would outlive the test. That
  // unregister succeeds also shows that the cancellation left its ledger entry in place.
  ASSERT_TRUE(ledger_->unregister(retained_task.id));
  (void)retained.terminate_group(1s);
}

// A default ToolRun carries no stop and no owner; the call must still wait properly and return the
// result of the handler.
TEST_F(HandlerRuns, WithoutACancelFlagOnlyTheResultOrTheTimeOutDecides) {
  registry_.set_execution_timing({.timeout_override = 60s});
  const auto outcome = registry_.execute("quick_tool", Json{{"n", "1"}}, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, success_result("quick 1"));
}

// ---- the manual path ----

std::atomic<int> g_file_tool_calls{0};
ToolOutcome counting_file_tool(const Json&, const ToolCtx&) {
  ++g_file_tool_calls;
  return success_result("read it");
}

// Holds the name that the security check saw last, which may differ from the name the caller used.
std::string g_checked_name;
// Lets each call pick its own verdict through the argument "mode". Without a mode it returns a
// default verdict, which lets the call through.
SecurityVerdict verdict_by_argument(std::string_view tool, const Json& arguments) {
  g_checked_name = std::string(tool);
  const std::string mode = arguments.value("mode", std::string());
  if (mode == "ask") return {SecurityVerdict::Kind::Confirm, "删除受保护目录"};
  if (mode == "block") return {SecurityVerdict::Kind::Block, "危险命令"};
  return {};
}

TEST(ManualExecution, ChecksPermissionThenSecurityBeforeRunning) {
  auto services = ToolServices::in_memory();
  services.security_check = std::make_shared<const SecurityCheck>(verdict_by_argument);
  ToolRegistry registry(std::make_shared<const ToolServices>(std::move(services)));
  g_file_tool_calls = 0;
  // Registered with "::" but called as "files_read" below, the form the model sees. The registry
  // has to map it back before the permission and security checks.
  registry.register_tool(plain_tool("files::read", counting_file_tool, ToolCategory::FileAccess));
  // The two policies differ in file_access alone, so the first refusal can come from nothing else.
  const PermissionPolicy no_files(ToolPermissions{.file_access = false, .web_search = true, .system_automation = true});
  const PermissionPolicy all(ToolPermissions{.file_access = true, .web_search = true, .system_automation = true});

  // The refusal names the registered tool and the missing permission, and the handler has not run.
  const auto denied = registry.execute_with_permission(no_files, "files_read", Json::object(), {});
  ASSERT_TRUE(denied);
  EXPECT_EQ(*denied, ToolResult::failure("Permission denied: tool 'files::read' requires file_read permission"));
  EXPECT_EQ(g_file_tool_calls.load(), 0);

  // A verdict of Confirm does not run the tool here either: the caller gets a failed result asking
  // for confirmation, with the reason from the check after the prefix. Block differs in its
  // prefix.
  const auto asked = registry.execute_with_permission(all, "files_read", Json{{"mode", "ask"}}, {});
  EXPECT_EQ(*asked, ToolResult::failure("需用户确认: 删除受保护目录"));
  EXPECT_EQ(g_checked_name, "files::read") << "the check sees the registered name";
  const auto blocked = registry.execute_with_permission(all, "files_read", Json{{"mode", "block"}}, {});
  EXPECT_EQ(*blocked, ToolResult::failure("安全拦截: 危险命令"));
  EXPECT_EQ(g_file_tool_calls.load(), 0);

  // The same call without a mode passes both checks and runs once, which shows that the earlier
  // refusals left nothing behind in the registry.
  const auto ran = registry.execute_with_permission(all, "files_read", Json::object(), {});
  EXPECT_EQ(*ran, success_result("read it"));
  EXPECT_EQ(g_file_tool_calls.load(), 1);
}

}  // namespace
}  // namespace velkor::tools
