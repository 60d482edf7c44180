#pragma once
// The catalogue of the tools a language-model agent may call, with the shared handles their execution
// needs. A profile builds one registry per agent kind (profiles.cpp); every run works on a clone, which
// copies the tool map and flags and shares the slots (desktop client, target service, prompt cache,
// schedule callback) with its source. execution.cpp runs a call, catalogue.cpp renders the tool list,
// tool_deps.cpp loads the declared dependencies.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/model_types.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "tools/desktop_handles.hpp"
#include "tools/tool_def.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::tools {

class ToolHandlerPool;

// The counts len() adds for the desktop and browser families, which are offered but not registered.
inline constexpr std::size_t kUnregisteredFamilyCount = 17;
inline constexpr std::size_t kUnregisteredFamilyCountWithDesktop = 40;

inline constexpr std::chrono::milliseconds kCancelPollInterval{150};

// Execution tunables; the defaults are the product's values, tests shorten them.
struct ExecutionTiming {
  std::chrono::milliseconds cancel_poll = kCancelPollInterval;
  // Replaces tool_timeout() for every tool when set.
  std::optional<std::chrono::milliseconds> timeout_override;
};

inline constexpr std::string_view kTargetUnavailable = "target_unavailable: 桌面目标服务尚未连接";
inline constexpr std::string_view kScheduleUnavailable = "调度引擎尚未连接，无法管理定时任务";

class ToolRegistry {
 public:
  // An empty registry: fresh signals, desktop switch on, no desktop client (`default`).
  ToolRegistry();
  ToolRegistry(ToolRegistry&&) noexcept = default;
  ToolRegistry& operator=(ToolRegistry&&) noexcept = default;
  ~ToolRegistry();

  // Copies the tools, aliases and flags; shares every slot and handle with this registry.
  ToolRegistry clone() const { return ToolRegistry(*this); }

  // ---- profiles (profiles.cpp) ----
  static ToolRegistry exec();
  static ToolRegistry leader();
  static ToolRegistry leader_with_desktop(DesktopClient client);
  static ToolRegistry work_agent();
  static ToolRegistry builtin();
  static ToolRegistry builtin_with_desktop();

  // ---- catalogue ----
  // Adds or replaces a tool; its alias ("::" replaced by "_") maps to it. Clears the prompt cache.
  void register_tool(ToolDef def);
  // By registered name, then by alias.
  const ToolDef* get(std::string_view name) const;
  // Registered, or (while the desktop switch is on) a desktop_/browser_ family name.
  bool has_tool(std::string_view name) const;
  // Registered tools plus the family count (17, or 40 with a desktop client).
  std::size_t len() const;
  // The names of all_tool_categories(), in its order.
  std::vector<std::string> tool_names() const;

  // ---- handles ----
  void set_signals(SharedSignals signals);
  void set_cancel_flag(std::optional<CancelFlag> flag);
  void set_automation_gate(std::shared_ptr<AutomationGate> gate);
  // Shared by all clones: a new target service from a copy of the client, then the client.
  void set_desktop_client(DesktopClient client);
  // Shared by all clones; discarded when the slot's lock is poisoned.
  void set_schedule_tool_callback(std::shared_ptr<const ScheduleToolCallback> callback);
  // The application's bridges, handed to every handler; set before the registry is cloned.
  void set_service_bridges(std::shared_ptr<const ServiceBridges> bridges) { bridges_ = std::move(bridges); }
  // A change clears the prompt cache.
  void set_enhanced_mode(bool enabled);
  void set_automation_tools_enabled(bool enabled) { automation_tools_enabled_ = enabled; }
  void set_semantic_backend(std::optional<SemanticDesktopBackend> backend) { semantic_backend_ = std::move(backend); }

  std::optional<DesktopClient> desktop_client() const;
  std::expected<std::shared_ptr<DesktopTargetService>, std::string> target_service() const;
  const SharedSignals& signals() const { return signals_; }
  const std::optional<CancelFlag>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<AutomationGate>& automation_gate() const { return automation_gate_; }
  const std::shared_ptr<BrowserClientSlot>& browser_client() const { return browser_client_; }
  const std::optional<SemanticDesktopBackend>& semantic_backend() const { return semantic_backend_; }
  bool enhanced_mode() const { return enhanced_mode_; }
  bool automation_tools_enabled() const { return automation_tools_enabled_; }

  // ---- execution (execution.cpp) ----
  // Runs one call by name: routes the desktop families, refuses automation tools when the switch is off,
  // and runs a registered handler on the handler pool under its time-out while watching the cancel flag.
  // Blocks the calling thread (an agent run's own thread) until one of those decides.
  ToolOutcome execute(std::string_view name, const Json& arguments) const;
  // The manual path: permission category and security check first, then execute().
  ToolOutcome execute_with_permission(const PermissionPolicy& policy, std::string_view name,
                                      const Json& arguments) const;
  // The result of a call the user cancelled; kills the ledger's foreground processes first.
  ToolResult settle_cancellation(std::string_view name) const;
  // The desktop lease for the current execution owner (a manual owner outside any run); none without a
  // gate; the busy text when another owner holds it.
  std::expected<std::optional<AutomationLease>, std::string> acquire_semantic_desktop_lease() const;

  // Tests and the application's start-up may give the registry its own pool and timings; clones share
  // the pool and copy the timings.
  void set_handler_pool(std::shared_ptr<ToolHandlerPool> pool);
  void set_execution_timing(ExecutionTiming timing) { timing_ = timing; }

  // ---- rendering (catalogue.cpp) ----
  // Every registered tool by its model-facing name, then the offered families, sorted by name.
  std::vector<ToolDefinition> get_schemas() const;
  // The families' schemas: none while the desktop switch is off; else the semantic ones (with a
  // backend), the desktop ones (with a client) and the browser ones.
  std::vector<ToolDefinition> get_desktop_schemas() const;
  // Registered names as registered ("::" kept) with their categories, then the family names.
  std::vector<std::pair<std::string, ToolCategory>> all_tool_categories() const;
  // The grouped tool list for the system prompt; cached in the shared prompt cache.
  std::string render_tools_for_prompt() const;
  std::string render_tools_for_prompt_filtered(const std::vector<std::string>& allowed) const;

  // ---- dependency declarations (tool_deps.cpp) ----
  // Reads config/tool_deps.toml (relative to the working directory) into the tools' depends lists.
  void load_depends_from_file();
  // The declared dependencies of `name` not in `called`, in declaration order.
  std::vector<std::string> check_dependencies(std::string_view name, const std::set<std::string>& called) const;

 private:
  ToolRegistry(const ToolRegistry&) = default;
  ToolRegistry& operator=(const ToolRegistry&) = default;

  void clear_prompt_cache() const;
  void load_depends_from(const std::filesystem::path& path);
  ToolOutcome run_registered(const ToolDef& def, std::string_view name, const Json& arguments) const;
  ToolOutcome run_desktop_call(std::string_view name, const Json& arguments, bool& fall_through) const;

  using DesktopClientSlot = RwLocked<std::optional<DesktopClient>>;
  using TargetServiceSlot = RwLocked<std::shared_ptr<DesktopTargetService>>;
  using PromptCache = RwLocked<std::optional<std::string>>;
  using ScheduleCallbackSlot = RwLocked<std::shared_ptr<const ScheduleToolCallback>>;

  std::unordered_map<std::string, ToolDef> tools_;
  std::shared_ptr<DesktopClientSlot> desktop_client_slot_;
  std::shared_ptr<TargetServiceSlot> target_service_slot_;
  std::optional<SemanticDesktopBackend> semantic_backend_;
  bool enhanced_mode_ = false;
  std::shared_ptr<BrowserClientSlot> browser_client_;
  std::shared_ptr<PromptCache> prompt_cache_;
  std::unordered_map<std::string, std::string> aliases_;
  SharedSignals signals_;
  std::shared_ptr<ScheduleCallbackSlot> schedule_callback_slot_;
  std::optional<CancelFlag> cancel_flag_;
  std::shared_ptr<const ServiceBridges> bridges_;
  bool automation_tools_enabled_ = true;
  std::shared_ptr<AutomationGate> automation_gate_;

  std::shared_ptr<ToolHandlerPool> handler_pool_;
  ExecutionTiming timing_;
};

// "::" replaced by "_", left to right (a::b::c gives a_b_c).
std::string model_facing_name(std::string_view registered_name);

// The handler of schedule_cron: forwards to the installed callback, else fails with kScheduleUnavailable.
ToolOutcome schedule_cron_handler(const Json& arguments, const ToolCtx& ctx);

}  // namespace velkor::tools
