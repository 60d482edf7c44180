/*
 * Keeps the tools an agent may call and publishes changes to them without disturbing uses already
 * going. A ToolRegistry maps registered names to immutable definitions and model-facing aliases to
 * registered names; clones share the definitions and the locked slots. SharedToolRegistry holds
 * the published registry: a change clones it, edits the clone and swaps the pointer, so earlier
 * snapshots stay as they were. Writers take writer_ before mutex_, and mutex_ is held just to copy
 * or swap. Profile registries are composed once under their own lock, and views of them read the
 * application's handles through a weak pointer.
 */
#include "tools/registry.hpp"

#include "tools/added_tools.hpp"
#include "tools/browser_family.hpp"
#include "tools/handler_pool.hpp"
#include "utils/log.hpp"

namespace velkor::tools {

// Pairs are taken from the left without overlap, so "a:::b" becomes "a_:b"; a single colon is
// kept.
std::string model_facing_name(std::string_view registered_name) {
  std::string out;
  out.reserve(registered_name.size());
  for (std::size_t i = 0; i < registered_name.size();) {
    if (registered_name.compare(i, 2, "::") == 0) {
      out += '_';
      i += 2;
    } else {
      out += registered_name[i++];
    }
  }
  return out;
}

ToolRegistry::ToolRegistry() : ToolRegistry(nullptr) {}

// services_ is declared before handler_pool_ and so is ready when the pool is chosen. Without a
// pool in the services the registry makes its own, which its clones then share.
ToolRegistry::ToolRegistry(std::shared_ptr<const ToolServices> services)
    : services_(services ? std::move(services) : std::make_shared<const ToolServices>(ToolServices::in_memory())),
      desktop_client_slot_(std::make_shared<DesktopClientSlot>()),
      target_service_slot_(std::make_shared<TargetServiceSlot>()),
      prompt_cache_(std::make_shared<PromptCache>()),
      signals_(new_shared_signals()),
      schedule_callback_slot_(std::make_shared<ScheduleCallbackSlot>()),
      handler_pool_(services_->handler_pool ? services_->handler_pool : std::make_shared<ToolHandlerPool>()) {}

ToolRegistry::~ToolRegistry() = default;

// The cache is shared with the clones, so their cached text goes too. Nothing is cleared when the
// lock is poisoned.
void ToolRegistry::clear_prompt_cache() const {
  if (auto cache = prompt_cache_->lock_checked()) (*cache)->reset();
}

// Registering the same name again replaces the definition. An alias left behind by a tool that is
// gone does not block a new one.
bool ToolRegistry::register_tool(ToolDef def) {
  VLOG_DEBUG("Registering tool: {}", def.name);
  std::string alias = model_facing_name(def.name);
  // Two tools the model would know by one name ("a::b" and "a_b"): it could reach only one of them, and a
  // request offering a name twice is refused by the providers. The tool that had the name keeps it.
  if (const auto taken = aliases_.find(alias);
      taken != aliases_.end() && taken->second != def.name && tools_.contains(taken->second)) {
    VLOG_WARN("[tools] {} is not offered: the model already calls {} by the name {}", def.name, taken->second, alias);
    return false;
  }
  aliases_.insert_or_assign(std::move(alias), def.name);
  // The key is copied first because def is moved from in the next statement.
  std::string key = def.name;
  tools_.insert_or_assign(std::move(key), std::make_shared<const ToolDef>(std::move(def)));
  clear_prompt_cache();
  return true;
}

// The version alone decides whether there is work. Tools taken in earlier are removed before the
// current ones are added, so one that was withdrawn or changed does not linger.
bool ToolRegistry::refresh_added_tools() {
  const auto& added = services_->added_tools;
  if (!added) return false;
  const AddedTools::Snapshot now = added->current();
  if (now.version == added_version_) return false;
  for (const auto& name : added_names_) {
    tools_.erase(name);
    // The alias is erased only if it still points to this tool; another tool may have it by now.
    if (auto alias = aliases_.find(model_facing_name(name)); alias != aliases_.end() && alias->second == name) {
      aliases_.erase(alias);
    }
  }
  added_names_.clear();
  for (const auto& def : *now.tools) {
    // register_tool would replace a tool of the same name, so the registry's own tools are passed
    // over here. They also stay out of added_names_, or the next refresh would remove them.
    if (tools_.contains(def.name)) continue;
    if (register_tool(def)) added_names_.push_back(def.name);
  }
  added_version_ = now.version;
  // Needed when tools were only removed, since register_tool clears the cache just for those it
  // adds.
  clear_prompt_cache();
  return true;
}

// Returns a copy, because the snapshot searched here is released on return.
std::optional<ToolDef> ToolRegistry::find_added_tool(std::string_view name) const {
  const auto& added = services_->added_tools;
  if (!added) return std::nullopt;
  const AddedTools::Snapshot now = added->current();
  for (const auto& def : *now.tools) {
    if (def.name == name || model_facing_name(def.name) == name) return def;
  }
  return std::nullopt;
}

std::shared_ptr<const ToolRegistry> with_current_added_tools(std::shared_ptr<const ToolRegistry> registry) {
  if (!registry) return registry;
  const auto& added = registry->services()->added_tools;
  if (!added || added->current().version == registry->added_version()) return registry;
  ToolRegistry next = registry->clone();
  next.refresh_added_tools();
  return std::make_shared<const ToolRegistry>(std::move(next));
}

// The pointer does not own the definition: it must not be used once the registries holding that
// definition have dropped or replaced it.
const ToolDef* ToolRegistry::get(std::string_view name) const {
  const std::string key(name);
  if (auto it = tools_.find(key); it != tools_.end()) return it->second.get();
  if (auto alias = aliases_.find(key); alias != aliases_.end()) {
    if (auto it = tools_.find(alias->second); it != tools_.end()) return it->second.get();
  }
  return nullptr;
}

// A name in a family's namespace counts even if no such tool exists, so true does not promise that
// get() finds it.
bool ToolRegistry::has_tool(std::string_view name) const {
  if (get(name) != nullptr) return true;
  return automation_tools_enabled_ && family_by_namespace(name).has_value();
}

std::size_t ToolRegistry::len() const {
  std::size_t count = tools_.size();
  if (const auto& browser = services_->browser_tools) count += browser->definitions().size();
  if (const auto& family = services_->desktop_family; family && desktop_client()) count += family->desktop_schemas().size();
  return count;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  for (auto& [name, category] : all_tool_categories()) names.push_back(std::move(name));
  return names;
}

ToolRegistry ToolRegistry::profile_view() const {
  ToolRegistry view = clone();
  // The clone still shares its slots with the source. They must be replaced before
  // set_desktop_client, which would otherwise write this view's client into the source.
  view.prompt_cache_ = std::make_shared<PromptCache>();
  view.desktop_client_slot_ = std::make_shared<DesktopClientSlot>();
  view.target_service_slot_ = std::make_shared<TargetServiceSlot>();
  if (auto client = desktop_client()) view.set_desktop_client(std::move(*client));
  for (auto& [name, def] : view.tools_) {
    if (def->depends.empty()) continue;
    // Definitions are shared and immutable, so the list is cleared on a copy. Clearing first lets
    // a dependency deleted from the file disappear.
    auto cleared = std::make_shared<ToolDef>(*def);
    cleared->depends.clear();
    def = std::move(cleared);
  }
  view.load_depends_from_file();
  return view;
}

// Replaces this registry's handle only; clones made earlier keep theirs, unlike what is set
// through the shared slots.
void ToolRegistry::set_signals(SharedSignals signals) { signals_ = std::move(signals); }
void ToolRegistry::set_cancel_flag(std::optional<CancelFlag> flag) { cancel_flag_ = std::move(flag); }
void ToolRegistry::set_automation_gate(std::shared_ptr<AutomationGate> gate) { automation_gate_ = std::move(gate); }

void ToolRegistry::set_desktop_client(DesktopClient client) {
  // Tolerant locks: a holder that failed earlier must not keep the desktop family away for good.
  auto service = std::make_shared<DesktopTargetService>(client);
  { *target_service_slot_->lock() = std::move(service); }
  *desktop_client_slot_->lock() = std::move(client);
}

void ToolRegistry::set_schedule_tool_callback(std::shared_ptr<const ScheduleToolCallback> callback) {
  if (auto slot = schedule_callback_slot_->lock_checked()) **slot = std::move(callback);
}

namespace {

// The snapshot of the application's registry a view reads its handles from; none for a registry that is
// no view (or whose application has gone), and never the registry itself.
std::shared_ptr<const ToolRegistry> application_of(const std::weak_ptr<const SharedToolRegistry>& application,
                                                   const ToolRegistry* self) {
  const auto shared = application.lock();
  if (!shared) return nullptr;
  auto current = shared->current();
  // Handing back the registry itself would make the accessors below call themselves without end.
  if (current.get() == self) return nullptr;
  return current;
}

}  // namespace

std::optional<SemanticDesktopBackend> ToolRegistry::semantic_backend() const {
  if (const auto application = application_of(application_, this)) return application->semantic_backend();
  return semantic_backend_;
}

std::shared_ptr<const ServiceBridges> ToolRegistry::service_bridges() const {
  if (const auto application = application_of(application_, this)) return application->service_bridges();
  return bridges_;
}

std::shared_ptr<const ScheduleToolCallback> ToolRegistry::schedule_tool_callback() const {
  if (const auto application = application_of(application_, this)) return application->schedule_tool_callback();
  if (auto slot = schedule_callback_slot_->read_checked()) return **slot;
  return nullptr;
}

void ToolRegistry::set_enhanced_mode(bool enabled) {
  if (enabled == enhanced_mode_) return;
  enhanced_mode_ = enabled;
  clear_prompt_cache();
}

std::optional<DesktopClient> ToolRegistry::desktop_client() const {
  auto slot = desktop_client_slot_->read_checked();
  if (!slot) return std::nullopt;
  return **slot;
}

// Tells a poisoned lock from a service that was never set, each with its own error text.
std::expected<std::shared_ptr<DesktopTargetService>, std::string> ToolRegistry::target_service() const {
  auto slot = target_service_slot_->read_checked();
  if (!slot) return std::unexpected(std::string(kPoisonedLockText));
  if (!**slot) return std::unexpected(std::string(kTargetUnavailable));
  return **slot;
}

void ToolRegistry::set_handler_pool(std::shared_ptr<ToolHandlerPool> pool) {
  if (pool) handler_pool_ = std::move(pool);
}

SharedToolRegistry::SharedToolRegistry(ToolRegistry initial)
    : current_(std::make_shared<const ToolRegistry>(std::move(initial))) {}

std::shared_ptr<const ToolRegistry> SharedToolRegistry::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const ToolRegistry> SharedToolRegistry::snapshot() const {
  std::shared_ptr<const ToolRegistry> current;
  {
    std::lock_guard lock(mutex_);
    current = current_;
  }
  const auto& added = current->services()->added_tools;
  if (!added || added->current().version == current->added_version()) return current;
  // Tools were added since: the snapshot that holds them is published for every later use.
  std::lock_guard writing(writer_);
  std::optional<ToolRegistry> next;
  {
    std::lock_guard lock(mutex_);
    // Cloned again under writer_, since another thread may have published meanwhile. If it already
    // took in the added tools, the refresh below changes nothing.
    next.emplace(current_->clone());
  }
  next->refresh_added_tools();
  auto published = std::make_shared<const ToolRegistry>(std::move(*next));
  std::lock_guard lock(mutex_);
  current_ = published;
  return published;
}

// `change` runs with writer_ held, so it must not call update() on the same registry, which would
// deadlock. If it throws, nothing is published.
void SharedToolRegistry::update(const std::function<void(ToolRegistry&)>& change) {
  // One writer at a time, so two changes made together both land; readers only wait for the swap.
  std::lock_guard writing(writer_);
  std::optional<ToolRegistry> next;
  {
    std::lock_guard lock(mutex_);
    next.emplace(current_->clone());
  }
  next->refresh_added_tools();
  change(*next);
  auto published = std::make_shared<const ToolRegistry>(std::move(*next));
  std::lock_guard lock(mutex_);
  current_ = std::move(published);
}

void SharedToolRegistry::set_profile_composer(ProfileComposer composer) {
  std::lock_guard lock(profiles_mutex_);
  composer_ = std::move(composer);
  profiles_.clear();
}

// The composer runs under profiles_mutex_ and must not call back into the profile methods here. If
// it throws, the slot stays empty and the next request composes again.
std::optional<ToolRegistry> SharedToolRegistry::profile_view(std::string_view profile) const {
  std::shared_ptr<const ToolRegistry> composed;
  {
    std::lock_guard lock(profiles_mutex_);
    if (!composer_) return std::nullopt;
    auto& slot = profiles_[std::string(profile)];
    if (!slot) {
      slot = std::make_shared<const ToolRegistry>(composer_(profile));
      ++composed_;
    }
    composed = slot;
  }
  ToolRegistry view = composed->profile_view();
  // Without a shared owner there is nothing to refer to, and the view serves its own handles.
  if (auto self = weak_from_this(); !self.expired()) view.view_of(std::move(self));
  return view;
}

std::size_t SharedToolRegistry::profiles_composed() const {
  std::lock_guard lock(profiles_mutex_);
  return composed_;
}

ToolOutcome schedule_cron_handler(const Json& arguments, const ToolCtx& ctx) {
  // Both the pointer and the callback behind it may be empty.
  if (ctx.schedule_tool_callback && *ctx.schedule_tool_callback) return (*ctx.schedule_tool_callback)(arguments, ctx);
  return ToolResult::failure(std::string(kScheduleUnavailable));
}

}  // namespace velkor::tools
