#pragma once
// The catalogue of the tools a language-model agent may call, with the shared handles their execution
// needs. The application holds its one registry as a SharedToolRegistry; each use (a model request, a
// workflow run, the tool list) takes a snapshot, and the tools published after start-up (AddedTools: MCP
// servers started on use, plugins) join at the next one. A run's registry is a profile view of it
// (src/app/tool_profiles.*): the profile decides which tools are offered and how they run, and the
// application's handles (schedule callback, bridges, UI-tree backend) are read from its registry at the
// moment of use, so what the application installs later reaches runs already going; each profile is
// composed once and each run takes a view of it (SharedToolRegistry::profile_view). A clone copies the
// tool map and flags and shares the services and slots (desktop client, target service, prompt cache,
// schedule callback) with its source. execution.cpp runs a call, routed by what the tool declares (its family and the lease it needs),
// catalogue.cpp renders the tool list, tool_deps.cpp loads the declared dependencies.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/automation_lock.hpp"
#include "core/model_types.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "tools/desktop_handles.hpp"
#include "tools/tool_def.hpp"
#include "tools/tool_services.hpp"
#include "utils/cancel.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::tools {

class ToolHandlerPool;
class SharedToolRegistry;

// Execution tunables; the defaults are the product's values, tests shorten them.
struct ExecutionTiming {
  // Replaces every tool's declared time-out when set.
  std::optional<std::chrono::milliseconds> timeout_override;
};

inline constexpr std::string_view kTargetUnavailable = "target_unavailable: 桌面目标服务尚未连接";
inline constexpr std::string_view kScheduleUnavailable = "调度引擎尚未连接，无法管理定时任务";

class ToolRegistry {
 public:
  // An empty registry on fresh in-memory services (ToolServices::in_memory()): fresh signals, desktop
  // switch on, no desktop client.
  ToolRegistry();
  // An empty registry on the given services (null: fresh in-memory ones).
  explicit ToolRegistry(std::shared_ptr<const ToolServices> services);
  ToolRegistry(ToolRegistry&&) noexcept = default;
  ToolRegistry& operator=(ToolRegistry&&) noexcept = default;
  ~ToolRegistry();

  // Copies the tools, aliases and flags; shares every slot and handle with this registry.
  ToolRegistry clone() const { return ToolRegistry(*this); }
  // A registry for one agent made from this composed one, in place of composing it again: a clone with
  // what a freshly composed registry had of its own, a prompt cache (its tool list text follows its own
  // switches) and a desktop client slot and target service (the targets one agent binds stay its own; the
  // client is this one's, if any); and the tools' dependency lists read again from the declarations file,
  // so an edit of it reaches the next agent.
  ToolRegistry profile_view() const;

  // ---- catalogue ----
  // Adds or replaces a tool; its alias ("::" replaced by "_") maps to it. Clears the prompt cache. A tool
  // whose alias another registered tool already answers to is left out, with a warning: false then.
  bool register_tool(ToolDef def);
  // Takes in the services' added tools as they are now (see AddedTools), replacing the ones taken in
  // before; a tool the registry holds under the same name keeps its place. True when anything changed.
  // Runs call it before each model request, so a tool published meanwhile is offered to the next one.
  bool refresh_added_tools();
  // The version of the added tools taken in last (0: none).
  std::uint64_t added_version() const { return added_version_; }
  // By registered name, then by alias.
  const ToolDef* get(std::string_view name) const;
  // Registered, or (while the desktop switch is on) a name in a family's namespace (family_by_namespace).
  bool has_tool(std::string_view name) const;
  // Registered tools plus the installed families' members: the browser family's tools, and the desktop
  // family's pixel and window tools with a desktop client.
  std::size_t len() const;
  // The names of all_tool_categories(), in its order.
  std::vector<std::string> tool_names() const;

  // ---- handles ----
  void set_signals(SharedSignals signals);
  // The application's stop switch (the one the window and the phone raise); raising it stops the run in
  // progress, whose context every call carries.
  void set_cancel_flag(std::optional<CancelFlag> flag);
  void set_automation_gate(std::shared_ptr<AutomationGate> gate);
  // Shared by all clones: a new target service from a copy of the client, then the client.
  void set_desktop_client(DesktopClient client);
  // Shared by all clones; discarded when the slot's lock is poisoned.
  void set_schedule_tool_callback(std::shared_ptr<const ScheduleToolCallback> callback);
  // Makes this registry a profile view of the application's: from now on the schedule callback, the
  // service bridges and the UI-tree backend are those of `application`'s current snapshot, read at each
  // use (its own stand in once the application's registry is gone). The tools, the desktop switch and the
  // desktop client stay the profile's.
  void view_of(std::weak_ptr<const SharedToolRegistry> application) { application_ = std::move(application); }
  // The bridges handed to every handler.
  void set_service_bridges(std::shared_ptr<const ServiceBridges> bridges) { bridges_ = std::move(bridges); }
  // A change clears the prompt cache.
  void set_enhanced_mode(bool enabled);
  void set_automation_tools_enabled(bool enabled) { automation_tools_enabled_ = enabled; }
  void set_semantic_backend(std::optional<SemanticDesktopBackend> backend) { semantic_backend_ = std::move(backend); }

  std::optional<DesktopClient> desktop_client() const;
  [[nodiscard]] std::expected<std::shared_ptr<DesktopTargetService>, std::string> target_service() const;
  const SharedSignals& signals() const { return signals_; }
  const std::optional<CancelFlag>& cancel_flag() const { return cancel_flag_; }
  const std::shared_ptr<AutomationGate>& automation_gate() const { return automation_gate_; }
  const std::shared_ptr<BrowserClientSlot>& browser_client() const { return services_->browser_client; }
  const std::shared_ptr<const ToolServices>& services() const { return services_; }
  // The application's when this is a view of it, else this registry's own.
  std::optional<SemanticDesktopBackend> semantic_backend() const;
  std::shared_ptr<const ServiceBridges> service_bridges() const;
  std::shared_ptr<const ScheduleToolCallback> schedule_tool_callback() const;
  bool enhanced_mode() const { return enhanced_mode_; }
  bool automation_tools_enabled() const { return automation_tools_enabled_; }

  // ---- execution (execution.cpp) ----
  // Runs one call by name for `run`: routes by what the tool declares (its family and the lease it needs;
  // see declaration_of), refuses automation tools when the switch is off, hands a browser tool to the
  // browser entry (execute_browser_tool), and runs a registered handler on the handler pool under its time-out. The handler gets a child
  // of the run's stop token and the run's execution owner in its context. Blocks the calling thread (an
  // agent run's own thread) until the handler answers, the time-out passes or the run is stopped; the wait
  // wakes on the stop itself.
  ToolOutcome execute(std::string_view name, const Json& arguments, const ToolRun& run) const;
  // The entry of the browser tools, which execute routes them to: refuses them while automation is off and hands a call of a tool the
  // services' browser family declares to that family (which runs it under its own lock and time-outs); a
  // browser tool registered by name runs its handler under the cross-process automation lock. Any other
  // name is unknown.
  ToolOutcome execute_browser_tool(std::string_view name, const Json& arguments, const ToolRun& run) const;
  // What the tool of that name declares: a registered tool of a family, else the installed family's
  // declaration; nothing for a general tool or an unknown name.
  std::optional<FamilyToolDeclaration> declaration_of(std::string_view name) const;
  // Everything the tool of that name declares, for any name: a family tool's declaration, a registered or
  // added tool's own, the traits of the family whose namespace a guessed name is in, else the defaults.
  // The loops and pages decide by these fields, never by the name.
  ToolDeclaration declared(std::string_view name) const;
  // The manual path: permission category and security check first, then execute().
  ToolOutcome execute_with_permission(const PermissionPolicy& policy, std::string_view name, const Json& arguments,
                                      const ToolRun& run) const;
  // The result of a call the user cancelled; first kills the ledger's foreground processes that the
  // cancelled run (`owner`, the call's execution owner) started, every run's when the call has none.
  ToolResult settle_cancellation(std::string_view name, const std::optional<std::string>& owner) const;
  // The desktop lease for `owner` (a manual owner when none); none without a gate; the busy text when
  // another owner holds it.
  [[nodiscard]] std::expected<std::optional<AutomationLease>, std::string> acquire_semantic_desktop_lease(
      const std::optional<std::string>& owner) const;
  // Whether the desktop call `name` with these arguments takes the desktop lease (its declaration says so).
  [[nodiscard]] bool leases_desktop(std::string_view name, const Json& arguments) const;
  // What desktop work made outside execute() (a hand-off's delivery) runs under, as the registry's own
  // desktop calls do: the desktop lease for `owner` when `leased`, then the cross-process lock with `holder`
  // as the name other programs read. Members are released in reverse order, the lock first.
  struct DesktopHold {
    std::optional<AutomationLease> lease;
    std::optional<LockGuard> lock;
  };
  [[nodiscard]] std::expected<DesktopHold, std::string> hold_desktop(std::string_view holder, bool leased,
                                                                     const std::optional<std::string>& owner) const;

  // Tests and the application's start-up may give the registry its own pool and timings; clones share
  // the pool and copy the timings.
  void set_handler_pool(std::shared_ptr<ToolHandlerPool> pool);
  void set_execution_timing(ExecutionTiming timing) { timing_ = timing; }
  // What a family's entry runs its steps on and under (the browser family's, say).
  ToolHandlerPool& handler_pool() const { return *handler_pool_; }
  const ExecutionTiming& execution_timing() const { return timing_; }

  // ---- rendering (catalogue.cpp) ----
  // Every registered tool by its model-facing name, then the offered families, sorted by name.
  std::vector<ToolDefinition> get_schemas() const;
  // The families' definitions: none while the desktop switch is off; else the desktop family's semantic
  // ones (with a backend) and pixel and window ones (with a client), the browser family's, then the desktop
  // family's last step over the whole list (DesktopToolFamily::complete_offer). Built anew per call.
  std::vector<ToolDefinition> get_desktop_schemas() const;
  // Registered names as registered ("::" kept) with their categories, then the family names.
  std::vector<std::pair<std::string, ToolCategory>> all_tool_categories() const;
  // The grouped tool list for the system prompt; cached in the shared prompt cache.
  std::string render_tools_for_prompt() const;
  std::string render_tools_for_prompt_filtered(const std::vector<std::string>& allowed) const;

  // ---- dependency declarations (tool_deps.cpp) ----
  // Reads the services' declarations file (tool_deps.toml in the configuration folder) into the tools'
  // depends lists; nothing when the services name none.
  void load_depends_from_file();
  // The declared dependencies of `name` not in `called`, in declaration order.
  std::vector<std::string> check_dependencies(std::string_view name, const std::set<std::string>& called) const;

 private:
  ToolRegistry(const ToolRegistry&) = default;
  ToolRegistry& operator=(const ToolRegistry&) = default;

  void clear_prompt_cache() const;
  // An added tool of that name (registered name or alias) published after this registry's snapshot.
  std::optional<ToolDef> find_added_tool(std::string_view name) const;
  void load_depends_from(const std::filesystem::path& path);
  ToolOutcome run_registered(const ToolDef& def, std::string_view name, const Json& arguments,
                             const ToolRun& run) const;
  ToolOutcome run_family_call(const FamilyToolDeclaration& declared, const ToolDef* def, std::string_view name,
                              const Json& arguments, const ToolRun& run, bool& fall_through) const;

  using DesktopClientSlot = RwLocked<std::optional<DesktopClient>>;
  using TargetServiceSlot = RwLocked<std::shared_ptr<DesktopTargetService>>;
  using PromptCache = RwLocked<std::optional<std::string>>;
  using ScheduleCallbackSlot = RwLocked<std::shared_ptr<const ScheduleToolCallback>>;

  std::shared_ptr<const ToolServices> services_;
  // Shared with the clones: a change to one of them replaces its entry (a clone copies no definition).
  std::unordered_map<std::string, std::shared_ptr<const ToolDef>> tools_;
  std::shared_ptr<DesktopClientSlot> desktop_client_slot_;
  std::shared_ptr<TargetServiceSlot> target_service_slot_;
  std::optional<SemanticDesktopBackend> semantic_backend_;
  bool enhanced_mode_ = false;
  std::shared_ptr<PromptCache> prompt_cache_;
  std::unordered_map<std::string, std::string> aliases_;
  SharedSignals signals_;
  std::shared_ptr<ScheduleCallbackSlot> schedule_callback_slot_;
  std::optional<CancelFlag> cancel_flag_;
  std::shared_ptr<const ServiceBridges> bridges_;
  bool automation_tools_enabled_ = true;
  std::shared_ptr<AutomationGate> automation_gate_;
  // The application's registry this one is a view of (none: it serves through its own handles).
  std::weak_ptr<const SharedToolRegistry> application_;

  std::shared_ptr<ToolHandlerPool> handler_pool_;
  ExecutionTiming timing_;
  // What refresh_added_tools took in last.
  std::uint64_t added_version_ = 0;
  std::vector<std::string> added_names_;
};

// The application's one registry, shared by its services. Each use (a command, a workflow run) takes a
// snapshot; snapshots are immutable, so uses already going keep theirs. A change publishes a new one built
// from a clone, and a snapshot taken after tools were added (AddedTools) holds them too.
//
// Beside it, the registries of the application's agent profiles (the leader's, the execution sub-agent's,
// the workflow-design agent's): each composed once, by the composer the application installs, the first
// time it is asked for, and kept. A run takes a profile view of it (ToolRegistry::profile_view) that is
// also a view of this registry (view_of), so what the application installs here later (the schedule
// callback, the bridges, the UI-tree backend) and the tools published meanwhile (AddedTools) reach it
// without composing anything again: a composition holds nothing read from the published registry.
class SharedToolRegistry : public std::enable_shared_from_this<SharedToolRegistry> {
 public:
  // Composes the registry of the profile of that name (the names are the composer's).
  using ProfileComposer = std::function<ToolRegistry(std::string_view profile)>;

  explicit SharedToolRegistry(ToolRegistry initial);

  std::shared_ptr<const ToolRegistry> snapshot() const;
  // The published registry as it stands, without taking in tools added since: what the profile views
  // read the application's handles from.
  std::shared_ptr<const ToolRegistry> current() const;
  // Applies `change` to a clone of the current snapshot and publishes it; changes are applied one at a
  // time, so none is lost.
  void update(const std::function<void(ToolRegistry&)>& change);

  // Installs the composer of the profile registries (once, as the application is built); the profiles
  // composed by an earlier one are dropped.
  void set_profile_composer(ProfileComposer composer);
  // A profile view of the registry of `profile`, composed by the composer the first time; a view of this
  // registry when it is held by a shared pointer. Nothing without a composer.
  std::optional<ToolRegistry> profile_view(std::string_view profile) const;
  // How many profile registries have been composed so far.
  std::size_t profiles_composed() const;

 private:
  mutable std::mutex mutex_;
  mutable std::mutex writer_;
  mutable std::shared_ptr<const ToolRegistry> current_;

  // Held while a profile is composed: the first asks compose, the others wait for it and take its views.
  mutable std::mutex profiles_mutex_;
  ProfileComposer composer_;
  mutable std::unordered_map<std::string, std::shared_ptr<const ToolRegistry>> profiles_;
  mutable std::size_t composed_ = 0;
};

// `registry` itself when it has taken in its services' added tools as they are now; else a clone that has.
std::shared_ptr<const ToolRegistry> with_current_added_tools(std::shared_ptr<const ToolRegistry> registry);

// The automation resource whose lease a call of a tool of `family` takes (the browser's, the desktop's),
// none for a general tool.
std::optional<ResourceClass> family_resource(ToolFamily family);

// "::" replaced by "_", left to right (a::b::c gives a_b_c).
std::string model_facing_name(std::string_view registered_name);

// The handler of schedule_cron: forwards to the installed callback, else fails with kScheduleUnavailable.
ToolOutcome schedule_cron_handler(const Json& arguments, const ToolCtx& ctx);

}  // namespace velkor::tools
