// The browser tool entry over a test operation table: what it refuses, the lock every call holds, the
// time-outs, and what a dead connection does to read-only and page-changing operations.
#include "browser_tools/entry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/automation_lock.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/execution.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"

namespace velkor::browser_tools {
namespace {

using namespace velkor::tools;

using namespace std::chrono_literals;
using velkor::testing::TempHome;
using velkor::testing::wait_until;

// What a fake operation does on each of its calls, in turn (the last one repeats).
enum class Act { Succeed, Fail, Dead, HangUntilStopped };

// The row is what operation() answers for the name; acts is indexed by how often the name has run
// before. acts must hold at least one entry, because run() takes acts.size() - 1 as the last
// index.
struct FakeOp {
  BrowserOperationRow row;
  std::vector<Act> acts;
};

// One backend is shared by the test and the entry, whose steps may still be running after the
// entry has answered. The interface's methods are const, so what they record is mutable; the log
// is guarded by the mutex and the flags a test polls are atomic. The plain settings are set by the
// test between calls.
class FakeBackend final : public BrowserToolBackend {
 public:
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, FakeOp, std::less<>> ops;
  std::optional<std::string> launch_failure;
  std::optional<std::string> reconnect_failure;
  bool alive_when_unresponsive = false;
  bool launch_hangs = false;
  bool check_other_process = false;
  // Not guarded: run() writes it before returning, and the test reads it only after the call has
  // answered.
  mutable std::string other_process_saw;

  mutable std::mutex mutex;
  mutable std::vector<std::string> log;  // "launch", "reconnect", "run:<name>"
  mutable std::atomic<bool> lock_busy_seen{false};
  mutable std::atomic<bool> hanging{false};
  mutable std::atomic<bool> hang_stopped{false};

  std::optional<BrowserOperationRow> operation(std::string_view name) const override {
    const auto it = ops.find(name);
    if (it == ops.end()) return std::nullopt;
    return it->second.row;
  }
  std::optional<std::string> ensure_browser(std::stop_token stop) const override {
    // Noted before a possible hang, so the log shows a launch that was started even if it has not
    // returned.
    note("launch");
    if (launch_hangs) hang_until_stopped(stop);
    return launch_failure;
  }
  std::optional<std::string> reconnect(std::stop_token) const override {
    note("reconnect");
    return reconnect_failure;
  }
  bool unresponsive_but_alive() const override { return alive_when_unresponsive; }

  BrowserOpAnswer run(std::string_view name, const Json&, std::string_view, std::stop_token stop) const override {
    // Counted before this run is noted, so n is the number of earlier runs: 0 on the first call,
    // which picks acts[0]. Noting first would skip the first act.
    const std::size_t n = runs_of(name);
    note("run:" + std::string(name));
    // Another holder of the lock file is turned away while the operation runs: in this process, and in
    // another one that publishes its lock the way the protocol does (a hard link onto the lock's name).
    lock_busy_seen = !AutomationLock().acquire("other").has_value();
    if (check_other_process) {
      const auto lock = automation_lock_dir() / "automation.lock";
      // The script makes its temporary file in the lock's own directory because a hard link cannot
      // cross file systems. os.link fails if the name exists, so it prints either 'took it' or
      // 'busy' with the tool named in the holder's JSON, and removes the temporary file either
      // way.
      const auto other = run_capture(
          "python3",
          {"-c",
           "import json,os,sys,tempfile\n"
           "fd,tmp=tempfile.mkstemp(dir=os.path.dirname(sys.argv[1])); os.write(fd,b'{}'); os.close(fd)\n"
           "try:\n  os.link(tmp,sys.argv[1]); print('took it')\n"
           "except FileExistsError:\n  print('busy', json.load(open(sys.argv[1]))['tool'])\n"
           "finally:\n  os.unlink(tmp)\n",
           lock.string()},
          std::chrono::seconds(60));
      // A child that could not be run leaves its error text here, so the test's comparison fails
      // and shows the reason.
      other_process_saw = other ? other->out : other.error().to_string();
    }
    const auto& acts = ops.find(name)->second.acts;
    // With {Dead, Succeed}, n = 0 gives Dead and n = 1 gives Succeed; n = 5 is cut to min(5, 1) =
    // 1, so Succeed repeats.
    switch (acts[std::min(n, acts.size() - 1)]) {
      case Act::Succeed: return {ToolResult{.success = true, .output = "done " + std::string(name)}, false};
      // An operation that fails on a working connection: the false beside it keeps this apart from
      // Dead, whose true makes the entry reconnect.
      case Act::Fail: return {ToolResult::failure("no such element"), false};
      case Act::Dead: return {std::unexpected(std::string("WebSocket closed")), true};
      case Act::HangUntilStopped: {
        // Set before the wait, so a test that sees it knows the operation has started and can
        // cancel it midway.
        hanging = true;
        hang_until_stopped(stop);
        return {ToolResult::failure("stopped"), false};
      }
    }
    return {ToolResult::failure("unreachable"), false};
  }

  // Lets a hung step return, once the test has read what the entry answered without it.
  void release() const {
    {
      // Changed under the mutex the waiter holds while it checks the flag; otherwise the
      // notification could fall between its check and its sleep and be lost.
      std::lock_guard lock(gate_mutex);
      released = true;
    }
    gate.notify_all();
  }

  // Returns a copy taken under the lock, so a test can compare it while a step on another thread
  // may still add to the log.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex);
    return log;
  }

 private:
  // Waits for the step's stop, notes it, then stays until released: the entry's answer never races the
  // step's own.
  void hang_until_stopped(std::stop_token stop) const {
    std::unique_lock lock(gate_mutex);
    // The predicate is always false, so only a stop request ends this wait; spurious wake-ups and
    // an early release() do not.
    gate.wait(lock, stop, [] { return false; });
    hang_stopped = true;
    // This wait takes no stop token: only release() ends it. If release() came first, it returns
    // at once.
    gate.wait(lock, [this] { return released; });
  }
  mutable std::mutex gate_mutex;
  // The _any kind is needed because std::condition_variable has no wait that takes a stop token.
  mutable std::condition_variable_any gate;
  // Not set back to false, so one release() lets later hangs on the same backend through as soon
  // as they are stopped.
  mutable bool released = false;

  void note(std::string what) const {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
  }
  // Takes the mutex itself, as note() does. The mutex is not recursive, so neither may be called
  // with it held.
  std::size_t runs_of(std::string_view name) const {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::ranges::count(log, "run:" + std::string(name)));
  }
};

constexpr BrowserOperationRow kReadOnly{.timeout = BrowserTimeoutRule::Standard, .read_only = true, .built = true};
// Its time-out depends on the arguments (15 s plus effect_verify_ms in whole seconds), which the
// time-out test below uses to check the seconds named in the text.
constexpr BrowserOperationRow kWriting{.timeout = BrowserTimeoutRule::EffectVerify, .read_only = false, .built = true};

// Releases a backend's hung steps when the test is done with the registry's answer.
struct ReleaseAtEnd {
  // Its own share keeps the backend alive until the destructor has run. Declare it after the
  // registry: locals are destroyed in reverse order, so the hung step is released before the
  // registry goes, even when an ASSERT leaves the test early.
  std::shared_ptr<FakeBackend> backend;
  ~ReleaseAtEnd() { backend->release(); }
};

class BrowserEntry : public ::testing::Test {
 protected:
  BrowserEntry() : backend_(std::make_shared<FakeBackend>()) {
    backend_->ops["browser_read"] = {kReadOnly, {Act::Succeed}};
    backend_->ops["browser_write"] = {kWriting, {Act::Succeed}};
    // A default row stands for an operation that is known by name but not built.
    backend_->ops["browser_unbuilt"] = {BrowserOperationRow{}, {Act::Succeed}};
  }
  // Each call wraps whatever backend_ points to at that moment, so a test that swaps the backend
  // must do so before calling this. Settings on the same backend can still be changed afterwards,
  // since it is shared.
  ToolRegistry registry(BrowserEntryTiming timing = {}) {
    auto services = std::make_shared<ToolServices>(ToolServices::in_memory());
    services->browser_tools = make_browser_entry(backend_, timing);
    return ToolRegistry(services);
  }
  std::filesystem::path lock_file() const { return automation_lock_dir() / "automation.lock"; }

  TempHome home_;
  std::shared_ptr<FakeBackend> backend_;
};

TEST(BrowserTimeouts, EachRuleGivesItsSeconds) {
  struct Case {
    BrowserTimeoutRule rule;
    Json arguments;
    std::int64_t seconds;
  };
  // Milliseconds are cut to whole seconds. WaitFor adds 5: 12999 gives 12 + 5 = 17 and 0 gives 0 +
  // 5 = 5, while a negative number or a string counts as absent and gives 10. EffectVerify adds to
  // 15: 2500 gives 15 + 2 = 17, and the fractional 1.5 is ignored. Standard does not look at
  // timeout_ms.
  const std::vector<Case> cases{
      {BrowserTimeoutRule::Standard, Json::object(), 15},
      {BrowserTimeoutRule::Standard, Json{{"timeout_ms", 90000}}, 15},
      {BrowserTimeoutRule::Navigation, Json::object(), 30},
      {BrowserTimeoutRule::WaitFor, Json::object(), 10},
      {BrowserTimeoutRule::WaitFor, Json{{"timeout_ms", 5000}}, 10},
      {BrowserTimeoutRule::WaitFor, Json{{"timeout_ms", 12999}}, 17},
      {BrowserTimeoutRule::WaitFor, Json{{"timeout_ms", 0}}, 5},
      {BrowserTimeoutRule::WaitFor, Json{{"timeout_ms", -4000}}, 10},
      {BrowserTimeoutRule::WaitFor, Json{{"timeout_ms", "5000"}}, 10},
      {BrowserTimeoutRule::EffectVerify, Json::object(), 15},
      {BrowserTimeoutRule::EffectVerify, Json{{"effect_verify_ms", 2500}}, 17},
      {BrowserTimeoutRule::EffectVerify, Json{{"effect_verify_ms", 1.5}}, 15},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_tool_timeout(c.rule, c.arguments).count(), c.seconds) << c.arguments.dump();
  }
}

// The entry offers the definitions of the operations its backend carries out, in the definitions' order,
// declares every built operation with the browser family's traits, and knows no other name.
TEST_F(BrowserEntry, OffersAndDeclaresTheBuiltOperationsOnly) {
  backend_->ops["browser_snapshot"] = {kReadOnly, {Act::Succeed}};
  backend_->ops["browser_navigate"] = {kWriting, {Act::Succeed}};
  backend_->ops["browser_click"] = {BrowserOperationRow{}, {Act::Succeed}};
  const ToolRegistry reg = registry();
  std::vector<std::string> offered;
  for (const auto& d : reg.get_desktop_schemas()) offered.push_back(d.function.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"browser_navigate", "browser_snapshot"}));
  // Four operations are built here, but the fixture's browser_read and browser_write have no
  // definition, so only two count.
  EXPECT_EQ(reg.len(), 2u);
  const auto declared = reg.declaration_of("browser_navigate");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->family, ToolFamily::Browser);
  EXPECT_EQ(declared->prompt_group, "浏览器");
  EXPECT_FALSE(reg.declaration_of("browser_click")) << "not built";
  EXPECT_TRUE(reg.declaration_of("browser_read")) << "an operation without a definition is run, not offered";
  // The registry's one entry routes a browser tool to its family.
  EXPECT_EQ(reg.execute("browser_navigate", Json::object(), {}),
            ToolOutcome(ToolResult{.success = true, .output = "done browser_navigate"}));
}

TEST_F(BrowserEntry, RefusesWhenAutomationIsOffAndDoesNotKnowUnbuiltOrForeignNames) {
  ToolRegistry reg = registry();
  // An unbuilt operation gets the same answer as a name the backend has never heard of: an
  // unexpected value, whereas the role refusal below is a failed ToolResult.
  EXPECT_EQ(reg.execute_browser_tool("browser_unbuilt", Json::object(), {}),
            ToolOutcome(std::unexpected(unknown_tool_text("browser_unbuilt"))));
  EXPECT_EQ(reg.execute_browser_tool("browser_nothing", Json::object(), {}),
            ToolOutcome(std::unexpected(unknown_tool_text("browser_nothing"))));
  reg.set_automation_tools_enabled(false);
  EXPECT_EQ(reg.execute_browser_tool("browser_read", Json::object(), {}),
            ToolOutcome(ToolResult::failure(
                "Tool 'browser_read' is unavailable for this agent role (automation tools disabled).")));
  EXPECT_TRUE(backend_->calls().empty()) << "nothing was launched";
  // The registry's entry refuses it alike while automation is off, and routes it once it is on.
  EXPECT_EQ(reg.execute("browser_read", Json::object(), {}),
            ToolOutcome(ToolResult::failure(
                "Tool 'browser_read' is unavailable for this agent role (automation tools disabled).")));
  reg.set_automation_tools_enabled(true);
  EXPECT_EQ(reg.execute("browser_unbuilt", Json::object(), {}), ToolOutcome(std::unexpected(unknown_tool_text("browser_unbuilt"))));
}

TEST_F(BrowserEntry, EveryCallLaunchesFirstAndHoldsTheLockReadOnlyOnesIncluded) {
  ToolRegistry reg = registry();
  backend_->check_other_process = true;
  for (const char* name : {"browser_read", "browser_write"}) {
    // Cleared for each name, so the second pass cannot succeed on what the first one saw.
    backend_->lock_busy_seen = false;
    EXPECT_EQ(reg.execute_browser_tool(name, Json::object(), {}),
              ToolOutcome(ToolResult{.success = true, .output = "done " + std::string(name)}));
    EXPECT_TRUE(backend_->lock_busy_seen.load()) << name << " ran without the lock";
    EXPECT_EQ(backend_->other_process_saw, "busy " + std::string(name) + "\n");
    EXPECT_FALSE(std::filesystem::exists(lock_file())) << name << " left the lock behind";
  }
  // The launch step comes before every run, not once per registry.
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"launch", "run:browser_read", "launch", "run:browser_write"}));

  // Another holder's lock refuses the call before anything starts.
  auto other = AutomationLock().acquire("someone_else");
  // The lock taken here stays held until the end of the test, so the call below meets a live
  // holder.
  ASSERT_TRUE(other);
  const auto refused = reg.execute_browser_tool("browser_read", Json::object(), {});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_TRUE(refused->error->starts_with("Automation is busy")) << *refused->error;
  // Still the four entries from the loop: the refused call did not even reach the launch.
  EXPECT_EQ(backend_->calls().size(), 4U);
  backend_->check_other_process = false;
}

// Arguments that were not JSON (kept whole by the agent loop) are answered as such, before any launch.
TEST_F(BrowserEntry, ArgumentsThatWereNotJsonAreNamedSo) {
  ToolRegistry reg = registry();
  // The text under "__raw" is cut off inside its string, so it cannot be parsed as JSON.
  const auto answered = reg.execute_browser_tool("browser_write", Json{{"__raw", "{\"url\": \"http://a.test/"}}, {});
  ASSERT_TRUE(answered);
  ASSERT_FALSE(answered->success);
  EXPECT_TRUE(answered->error->starts_with("browser_write: the arguments were not valid JSON, so nothing was done"))
      << *answered->error;
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(BrowserEntry, ALaunchThatFailsAnswersItsTextAndRunsNothing) {
  ToolRegistry reg = registry();
  for (const std::string text : {"Browser automation unavailable: Chrome not found. Please install Google Chrome or "
                                 "Microsoft Edge.",
                                 "Failed to launch browser: startup timed out"}) {
    // Read again on each launch, so the one registry serves both texts.
    backend_->launch_failure = text;
    EXPECT_EQ(reg.execute_browser_tool("browser_read", Json::object(), {}), ToolOutcome(std::unexpected(text)));
  }
  // Two launches show that a failed one is not remembered: the next call tries again.
  EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"launch", "launch"}));
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
}

TEST_F(BrowserEntry, ADeadConnectionReconnectsOnceAndRepeatsOnlyReadOnlyOperations) {
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::optional<std::string> reconnect_failure;
    ToolOutcome expected;
    std::vector<std::string> calls;
  };
  // Each row's calls show where the entry stops. A lone Dead repeats, so the read dies twice and
  // its second death is answered without another reconnect. The write's script would succeed on a
  // second run, but no such run is logged. A failed reconnect ends even a read without a repeat.
  const std::vector<Case> cases{
      {"browser_read", {Act::Dead, Act::Succeed}, std::nullopt,
       ToolResult{.success = true, .output = "done browser_read"},
       {"launch", "run:browser_read", "reconnect", "run:browser_read"}},
      {"browser_read", {Act::Dead, Act::Fail}, std::nullopt, ToolResult::failure("no such element"),
       {"launch", "run:browser_read", "reconnect", "run:browser_read"}},
      {"browser_read", {Act::Dead}, std::nullopt, std::unexpected(std::string("WebSocket closed")),
       {"launch", "run:browser_read", "reconnect", "run:browser_read"}},
      {"browser_write", {Act::Dead, Act::Succeed}, std::nullopt,
       std::unexpected(std::string(
           "Browser 'browser_write' failed with a dead CDP connection (WebSocket closed); the browser was restarted, "
           "but the operation may have already executed before the connection dropped — "
           "请核实页面状态后再手动重试（写操作不自动重试）.")),
       {"launch", "run:browser_write", "reconnect"}},
      {"browser_read", {Act::Dead, Act::Succeed}, "Chrome exited during start-up",
       std::unexpected(std::string("Browser reconnect failed: Chrome exited during start-up")),
       {"launch", "run:browser_read", "reconnect"}},
  };
  for (const auto& c : cases) {
    // A new backend per row starts with an empty log, and so with a run count of zero; otherwise a
    // later row would begin partway through its acts.
    auto fresh = std::make_shared<FakeBackend>();
    fresh->ops = backend_->ops;
    fresh->ops[c.name].acts = c.acts;
    fresh->reconnect_failure = c.reconnect_failure;
    backend_ = fresh;
    ToolRegistry reg = registry();
    EXPECT_EQ(reg.execute_browser_tool(c.name, Json::object(), {}), c.expected) << c.name;
    EXPECT_EQ(fresh->calls(), c.calls) << c.name;
    EXPECT_FALSE(std::filesystem::exists(lock_file()));
  }
}

TEST_F(BrowserEntry, ATimedOutCallStopsItsOperationAndReleasesTheLock) {
  for (const bool alive : {false, true}) {
    auto fresh = std::make_shared<FakeBackend>();
    fresh->ops["browser_write"] = {kWriting, {Act::HangUntilStopped}};
    fresh->alive_when_unresponsive = alive;
    backend_ = fresh;
    ToolRegistry reg = registry();
    const ReleaseAtEnd release{fresh};
    // Shortens only the real wait to 100 ms. The expected text still says 18s, from 15 + 3000 /
    // 1000.
    reg.set_execution_timing(ExecutionTiming{.timeout_override = 100ms});
    // The text names the operation's own time-out: 15 s plus the whole seconds of effect_verify_ms.
    const auto got = reg.execute_browser_tool("browser_write", Json{{"effect_verify_ms", 3000}}, {});
    EXPECT_EQ(got, ToolOutcome(std::unexpected(alive ? browser_unresponsive_text("browser_write", 18)
                                                     : std::string("Browser 'browser_write' timed out after 18s"))));
    EXPECT_FALSE(std::filesystem::exists(lock_file())) << "a timed-out call holds no lock";
    // Polled, because the step notices the stop on its own thread, possibly after the entry has
    // answered.
    EXPECT_TRUE(wait_until([&] { return fresh->hang_stopped.load(); })) << "the operation was told to stop";
  }
}

TEST_F(BrowserEntry, ALaunchThatHangsTimesOutAfterTheLaunchBoundAndRunsNothing) {
  backend_->launch_hangs = true;
  // The call waits 100 ms, yet the text says 60s: neither the shortened bound nor the 15 s of the
  // operation's own rule is named.
  ToolRegistry reg = registry(BrowserEntryTiming{.launch_bound = 100ms});
  const ReleaseAtEnd release{backend_};
  EXPECT_EQ(reg.execute_browser_tool("browser_read", Json::object(), {}),
            ToolOutcome(std::unexpected(std::string("Browser 'browser_read' timed out after 60s"))));
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"launch"});
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_TRUE(wait_until([&] { return backend_->hang_stopped.load(); })) << "the launch was told to stop";
}

TEST_F(BrowserEntry, ACancelledRunEndsTheWaitAtOnceAndHoldsNoLock) {
  backend_->ops["browser_read"].acts = {Act::HangUntilStopped};
  ToolRegistry reg = registry();
  const ReleaseAtEnd release{backend_};
  std::stop_source run;
  // Waits until the operation hangs before cancelling, so the stop arrives during the run and not
  // before it. Declared after the stop source, the thread is joined before the source is
  // destroyed.
  std::jthread canceller([&] {
    if (wait_until([&] { return backend_->hanging.load(); })) run.request_stop();
  });
  const auto got = reg.execute_browser_tool("browser_read", Json::object(), ToolRun{.stop = run.get_token()});
  // A cancelled call answers with a failed ToolResult carrying a marker prefix, unlike a time-out,
  // which is an unexpected value.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->success);
  EXPECT_TRUE(got->error.value_or("").starts_with("__CANCELLED__ ")) << got->to_json().dump();
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_TRUE(wait_until([&] { return backend_->hang_stopped.load(); }));
}

}  // namespace
}  // namespace velkor::browser_tools
