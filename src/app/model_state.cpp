/*
 * Holds the active model connection and the bookkeeping of its metadata discoveries behind one
 * lock, and hands out copies only. Each activation raises a counter, and a discovery is filed
 * under the counter's value, its generation. When a discovery asks whether it is still wanted or
 * brings a window size, its generation and settings are compared with what is held, so late
 * results of a replaced connection do not change the limit. The usual order is activate,
 * file_discovery, the wanted checks, finish_discovery, then take_discovered_limit.
 */
#include "app/model_state.hpp"

#include <utility>

#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "config/config_loader.hpp"
#include "config/refine_threshold.hpp"

namespace velkor::app {

namespace {

// Whether the job filed under `generation` for `settings` still belongs to the active connection.
bool is_current(const ModelConnection& rc, const LlamaConfig& settings, std::uint64_t generation) {
  // The counter alone is not enough: forget_sign_in() clears model and key in place and take_up()
  // fills the connection, both without raising it. Comparing the fields catches those changes. The
  // reasoning effort is left out, so changing it does not end a running discovery.
  if (rc.activation_counter != generation || !rc.llama_config) return false;
  const LlamaConfig& held = *rc.llama_config;
  return held.provider == settings.provider && held.model == settings.model && held.base_url == settings.base_url &&
         held.api_key == settings.api_key;
}

// The job of `key` when it still belongs to the active connection of `settings`.
const MetadataJob* current_job(const ModelConnection& rc, const MetadataTasks& tasks, const MetadataJobKey& key,
                               const LlamaConfig& settings) {
  // The pointer leads into tasks.jobs, so it may be used only while the caller still holds the
  // lock and the job has not been erased.
  const auto job = tasks.jobs.find(key);
  if (job == tasks.jobs.end() || !is_current(rc, settings, job->second.generation)) return nullptr;
  return &job->second;
}

}  // namespace

// Delegates to the other constructor. A configuration without a readable threshold gets the
// default one, and without an override path the file path stays empty.
ModelState::ModelState(const Services& services)
    : ModelState(config::read_refine_force_threshold(*services.settings->current()->config)
                     .value_or(ModelConnection::kDefaultRefineForceThreshold),
                 services.config.override_path.value_or(std::filesystem::path())) {}

ModelState::ModelState(double refine_threshold, std::filesystem::path config_file)
    : held_(Held{.connection = {.refine_force_threshold = refine_threshold}, .tasks = {}}),
      config_file_(std::move(config_file)) {}

// Like the operations below, this turns a failed lock into an error result. The connection is
// copied before the lock is released, so the caller's copy does not follow later changes.
Result<ModelConnection> ModelState::current() const {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  return (*held)->connection;
}

Result<std::optional<LlamaConfig>> ModelState::active_settings() const {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  return (*held)->connection.llama_config;
}

Result<std::uint64_t> ModelState::context_limit() const {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  return (*held)->connection.context_limit;
}

Result<double> ModelState::refine_threshold() const {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  return (*held)->connection.refine_force_threshold;
}

Result<std::uint64_t> ModelState::activate(const LlamaConfig& settings, std::uint64_t context_limit,
                                           std::optional<std::uint64_t> context_window) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  ModelConnection& rc = (*held)->connection;
  rc.llama_config = settings;
  rc.context_limit = context_limit;
  // Overwritten even when none is given, so a window the user set for the previous model does not
  // carry over to this one.
  rc.context_window = context_window;
  rc.activation_counter += 1;
  // The first activation answers 1. This value is the generation to pass to file_discovery().
  return rc.activation_counter;
}

Result<bool> ModelState::take_up(const LlamaConfig& settings, std::uint64_t context_limit) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  ModelConnection& rc = (*held)->connection;
  // Test and write share one lock, so a connection activated in the meantime cannot be overwritten
  // by this one.
  if (rc.llama_config) return false;
  rc.llama_config = settings;
  rc.context_limit = context_limit;
  return true;
}

Result<bool> ModelState::set_context_window(std::string_view provider, std::string_view model, std::uint64_t window) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  ModelConnection& rc = (*held)->connection;
  // An answer of false is no error: nothing is held, or another provider or model is active, and
  // nothing was changed.
  if (!rc.llama_config || rc.llama_config->provider != provider || rc.llama_config->model != model) return false;
  // The counter stays, so a discovery already under way remains current. When it ends,
  // take_discovered_limit() finds this window and keeps it.
  rc.context_window = window;
  rc.context_limit = window;
  return true;
}

Status ModelState::set_reasoning_effort(std::string_view provider, const std::optional<std::string>& effort) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  auto& active = (*held)->connection.llama_config;
  // Only the provider has to match, whatever the model. With no match the call still succeeds, as
  // there is nothing to update.
  if (active && active->provider == provider) active->reasoning_effort = effort;
  return {};
}

Status ModelState::forget_sign_in(std::string_view provider) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  auto& active = (*held)->connection.llama_config;
  // Provider and base address remain. Emptying model and key also makes is_current() refuse the
  // discoveries that were filed with the old values.
  if (active && active->provider == provider) {
    active->model.clear();
    active->api_key.clear();
  }
  return {};
}

Status ModelState::set_refine_threshold(double threshold) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  (*held)->connection.refine_force_threshold = threshold;
  return {};
}

Result<std::optional<MetadataDiscoveryResult>> ModelState::file_discovery(const MetadataJobKey& key,
                                                                          const LlamaConfig& settings,
                                                                          std::uint64_t generation, bool check_vision) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  // An activation may have come between the caller's activate() and this call; its own discovery
  // takes over then.
  if (!is_current((*held)->connection, settings, generation)) return std::nullopt;
  MetadataTasks& tasks = (*held)->tasks;
  // One job per key at most. A second request joins the waiting job instead of starting a second
  // discovery.
  if (auto job = tasks.jobs.find(key); job != tasks.jobs.end()) {
    job->second.generation = generation;
    // Combined with "or", so a request without the vision check does not cancel one that asked for
    // it: true and then false stays true.
    job->second.check_vision = job->second.check_vision || check_vision;
    return std::nullopt;
  }
  tasks.jobs.emplace(key, MetadataJob{.generation = generation, .check_vision = check_vision});
  const auto known = tasks.discoveries.find(key);
  // An empty result is not the same as none: it tells the caller to start, with nothing known
  // beforehand.
  return known != tasks.discoveries.end() ? known->second : MetadataDiscoveryResult{};
}

// Not a pure question: a stale job is erased under the same lock, which lets a later
// file_discovery() of the key start afresh.
bool ModelState::discovery_wanted(const MetadataJobKey& key, const LlamaConfig& settings) {
  auto held = held_.lock_checked();
  if (!held) return false;
  if (current_job((*held)->connection, (*held)->tasks, key, settings) != nullptr) return true;
  (*held)->tasks.jobs.erase(key);
  return false;
}

bool ModelState::vision_check_wanted(const MetadataJobKey& key, const LlamaConfig& settings) const {
  auto held = held_.lock_checked();
  // With a failed lock the check counts as not wanted.
  if (!held) return false;
  const MetadataJob* job = current_job((*held)->connection, (*held)->tasks, key, settings);
  return job != nullptr && job->check_vision;
}

Result<std::optional<MetadataJob>> ModelState::finish_discovery(const MetadataJobKey& key, MetadataDiscoveryResult found) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  // No test for the current activation here: findings belong to the key, not to the connection.
  // The returned job carries the generation of the latest request that joined it, which may be
  // newer than the one the discovery began with.
  return (*held)->tasks.finish(key, std::move(found));
}

Result<bool> ModelState::take_discovered_limit(const LlamaConfig& settings, std::uint64_t generation,
                                               std::optional<std::int64_t> discovered) {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  ModelConnection& rc = (*held)->connection;
  if (!is_current(rc, settings, generation)) return false;
  // The user's window comes first. With 200000 set and 128000 discovered the limit is 200000; with
  // none set it becomes 128000, and the answer is true only if it was something else before.
  std::optional<std::uint64_t> limit = rc.context_window;
  // The sign is tested before the cast, as a negative value would turn into a huge unsigned limit.
  if (!limit && discovered && *discovered > 0) limit = static_cast<std::uint64_t>(*discovered);
  if (!limit) return false;
  const bool moved = rc.context_limit != *limit;
  rc.context_limit = *limit;
  return moved;
}

Result<std::size_t> ModelState::discoveries_waiting() const {
  auto held = held_.lock_checked();
  if (!held) return fail(std::move(held.error()));
  // Stale jobs count too until discovery_wanted() drops them or finish_discovery() ends them.
  return (*held)->tasks.jobs.size();
}

}  // namespace velkor::app
