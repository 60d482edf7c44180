/*
 * Turns UI-tree reads into the one stored action space that observation tokens refer to.
 * observe_scoped reads on the blocking pool and waits for the answer, while store_observation
 * takes a read already made; both build through build_space and store through put_space, so a
 * space is complete and validated before it replaces the previous one. The store is shared through
 * the handles, so a new space from one caller displaces that of another. A pool task takes its
 * answer's mutex first and the store's lock inside it, an order other code must not reverse.
 */
#include "semantic_desktop/backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "config/model_registry.hpp"
#include "core/texts.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::desktop {

// A missing clock or pool is replaced by the system clock or a new bounded pool. The clock is kept
// as a bare pointer that pool tasks also use, so one passed in must outlive the handles and any
// read still running.
SemanticHandles::SemanticHandles(std::shared_ptr<const semantic_desktop::ObservationSource> source,
                                 std::shared_ptr<const semantic_desktop::SemanticAdapter> adapter,
                                 std::shared_ptr<const semantic_desktop::ActionExecutor> executor,
                                 semantic_desktop::BackendOptions options)
    : source_(std::move(source)),
      adapter_(std::move(adapter)),
      executor_(std::move(executor)),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      pool_(options.pool ? std::move(options.pool)
                         : std::make_shared<BlockingPool>(semantic_desktop::kBackendPoolThreads,
                                                          semantic_desktop::kBackendPoolQueue)),
      invalidate_captures_(std::move(options.invalidate_captures)),
      read_timeout_(options.read_timeout),
      load_model_registry_(std::move(options.load_model_registry)),
      decision_clock_(options.decision_clock),
      space_store_(std::make_shared<SpaceStore>()) {}

SemanticHandles::~SemanticHandles() = default;

Result<config::ModelRegistry> SemanticHandles::load_model_registry() const {
  // Without a loader the caller gets a configuration error, not an empty registry.
  if (load_model_registry_) return load_model_registry_();
  return std::unexpected(VelkorError::config(render(TextCode::ModelConfigUnbound)));
}

}  // namespace velkor::desktop

namespace velkor::semantic_desktop {
namespace {

using desktop_automation::ActionCandidate;
using desktop_automation::AutomationError;
using desktop_automation::Observation;

// Where a pool task leaves its answer for the call that waits on it. Shared: a task given up on (time-out,
// stop) still finishes and answers into it.
struct PoolAnswer {
  // Guards both `answer` and `abandoned`, so that the task and the waiting call agree on which of
  // them came first.
  std::mutex mutex;
  // The _any variant is needed because its wait_for accepts a stop token.
  std::condition_variable_any done_cv;
  std::optional<std::expected<ActionSpace, std::string>> answer;
  bool abandoned = false;  // the caller gave up: the late space must not replace a newer one
};

// Gives pool, time-out and exception texts the same displayed form as the adapter's own
// observation errors.
AutomationError observation_failed(std::string text) {
  return AutomationError(AutomationError::Kind::ObservationFailed, std::move(text));
}

// The space a store would keep, built whole without touching the store.
std::expected<ActionSpace, std::string> build_space(const SemanticAdapter& adapter, const Clock& clock,
                                                    const std::optional<std::string>& owner, Observation observation,
                                                    std::optional<std::string> goal_key,
                                                    desktop_automation::ObservationScope scope,
                                                    std::optional<std::string> launch_ref, std::string_view goal) {
  auto candidates = adapter.derive_candidates(goal, observation);
  if (!candidates) return std::unexpected(candidates.error().display());
  // Has to come before the locator map is filled: emplace ignores a second entry with the same
  // key, so duplicate ids would silently lose a locator.
  if (auto valid = validate_action_space(observation, *candidates); !valid) return std::unexpected(valid.error());

  std::map<std::string, desktop_automation::SemanticLocator> locators;
  for (const ActionCandidate& candidate : *candidates) {
    // A candidate without a locator gets no entry, so a lookup by candidate id must expect to find
    // nothing.
    if (auto locator = adapter.candidate_locator(candidate)) locators.emplace(candidate.id, std::move(*locator));
  }
  // Each build gets a new token, even for an identical tree. The creation time is taken after
  // reading and deriving, so a slow read does not use up the token's life.
  return ActionSpace{.token = new_observation_token(),
                     .observation = std::move(observation),
                     .candidates = std::move(*candidates),
                     .locators = std::move(locators),
                     .goal_key = std::move(goal_key),
                     .owner = owner,
                     .scope = std::move(scope),
                     .launch_ref = std::move(launch_ref),
                     .created_at = clock.now()};
}

// Copied before the lock; a store always replaces the previous space, whoever made it.
void put_space(SemanticHandles::SpaceStore& store, const ActionSpace& space) {
  // If the copy throws, the previous space is still in place; the lock then covers only the move.
  ActionSpace stored = space;
  *store.lock() = std::move(stored);
}

}  // namespace

tools::SemanticDesktopBackend make_semantic_desktop_backend(std::shared_ptr<const ObservationSource> source,
                                                            std::shared_ptr<const SemanticAdapter> adapter,
                                                            std::shared_ptr<const ActionExecutor> executor,
                                                            BackendOptions options) {
  return tools::SemanticDesktopBackend{.handles = std::make_shared<SemanticHandles>(
                                           std::move(source), std::move(adapter), std::move(executor),
                                           std::move(options))};
}

// Backends built over the same handles see the same stored space; only the run signals belong to
// the single backend.
SemanticBackend::SemanticBackend(std::shared_ptr<SemanticHandles> handles, std::optional<SharedSignals> run_signals)
    : handles_(std::move(handles)), run_signals_(std::move(run_signals)) {}

void SemanticBackend::clear_space() const { handles_->space_store().lock()->reset(); }

// Returns a copy made under the lock, so the caller can go on using it while another call replaces
// or clears the store.
std::optional<ActionSpace> SemanticBackend::current_space() const { return *handles_->space_store().lock(); }

std::expected<ActionSpace, std::string> SemanticBackend::observe_scoped(const CallerRun& caller,
                                                                        std::optional<std::string> goal_key,
                                                                        desktop_automation::ObservationScope scope,
                                                                        std::optional<std::string> launch_ref,
                                                                        std::string goal) const {
  auto state = std::make_shared<PoolAnswer>();
  // The task holds its own copies (the handles included): it may outlive this call. The caller's owner
  // goes with it, so the space it stores belongs to the run that asked, not to whatever the pool thread
  // last served.
  // The task holds its own copies of what it uses, never the handles (which own the pool): it may outlive
  // this call. The caller's owner goes with it, so the space it builds belongs to the run that asked, not
  // to whatever the pool thread last served.
  auto submitted = handles_->pool().submit([source = handles_->shared_source(), adapter = handles_->shared_adapter(),
                                            store = handles_->shared_space_store(), clock = &handles_->clock(),
                                            owner = caller.owner, stop = caller.stop, goal_key = std::move(goal_key),
                                            scope = std::move(scope), launch_ref = std::move(launch_ref),
                                            goal = std::move(goal), state] {
    // A placeholder: each path below, the two handlers included, overwrites it.
    std::expected<ActionSpace, std::string> answer = std::unexpected(std::string());
    // An exception that escaped the task would leave the answer unset, and the caller would learn
    // of the failure only as a time-out.
    try {
      auto observation = source->observe(scope, stop);
      if (!observation) {
        answer = std::unexpected(observation.error().display());
      } else {
        answer = build_space(*adapter, *clock, owner, std::move(*observation), goal_key, scope, launch_ref, goal);
      }
    } catch (const std::exception& e) {
      answer = std::unexpected(observation_failed(e.what()).display());
    } catch (...) {
      answer = std::unexpected(observation_failed("the UI-tree adapter failed").display());
    }
    {
      // The check, the store and the answer share one lock, so the caller cannot give up between
      // them. With a time-out of 500 ms, a read that ends after 700 ms finds `abandoned` set and
      // drops its space, leaving a newer one untouched.
      std::lock_guard lock(state->mutex);
      if (state->abandoned) return;
      if (answer) put_space(*store, *answer);
      state->answer = std::move(answer);
    }
    state->done_cv.notify_all();
  });
  // A refused task never runs and would never answer, so the call returns at once instead of
  // waiting out the time-out.
  if (!submitted) return std::unexpected(observation_failed(submitted.error().to_string()).display());

  // The wait starts once the task is queued, so time spent waiting for a free pool thread counts
  // against the time-out too.
  const auto timeout = handles_->read_timeout();
  std::stop_token stop = caller.stop;
  std::unique_lock lock(state->mutex);
  // The predicate covers an answer that arrived before the wait began as well as spurious
  // wake-ups.
  state->done_cv.wait_for(lock, stop, timeout, [&] { return state->answer.has_value(); });
  // Looked at before the stop token: an answer that arrived along with a stop or the time-out is
  // still returned, matching the space already stored.
  if (state->answer) return std::move(*state->answer);
  // Still under the lock, so a task that finishes later is certain to see it.
  state->abandoned = true;
  if (stop.stop_requested()) return std::unexpected(observation_failed("the UI-tree read was cancelled").display());
  return std::unexpected(
      observation_failed(fmt::format("the UI-tree read did not finish in {} ms", timeout.count())).display());
}

// Builds on the calling thread, without the pool or its time-out. When building fails, the
// previous space and its token stay valid.
std::expected<ActionSpace, std::string> SemanticBackend::store_observation(const std::optional<std::string>& owner,
                                                                           Observation observation,
                                                                           std::optional<std::string> goal_key,
                                                                           desktop_automation::ObservationScope scope,
                                                                           std::optional<std::string> launch_ref,
                                                                           std::string_view goal) const {
  auto space = build_space(handles_->adapter(), handles_->clock(), owner, std::move(observation), std::move(goal_key),
                           std::move(scope), std::move(launch_ref), goal);
  if (space) put_space(handles_->space_store(), *space);
  return space;
}

std::expected<void, std::string> validate_action_space(const Observation& observation,
                                                       const std::vector<ActionCandidate>& candidates) {
  // An empty list is an error here, so a stored space has at least one candidate; a list of
  // exactly kMaxSpaceCandidates still passes.
  if (candidates.empty()) return std::unexpected(std::string(kNoCandidates));
  if (candidates.size() > kMaxSpaceCandidates) return std::unexpected(std::string(kTooManyCandidates));
  // Holds views of the candidates' ids, which is sound only while the vector stays unchanged
  // during the loop.
  std::unordered_set<std::string_view> seen;
  seen.reserve(candidates.size());
  for (const ActionCandidate& candidate : candidates) {
    // White space decides only whether an id is blank; uniqueness compares the exact text, so "a"
    // and " a" are two ids.
    if (trim_white_space(candidate.id).empty() || !seen.insert(candidate.id).second) {
      return std::unexpected(std::string(kCandidateIdInvalid));
    }
    // Keeps candidates derived from another read out of the space, where they would be paired with
    // the wrong tree.
    if (candidate.observation_revision != observation.revision) {
      return std::unexpected(std::string(kCandidateRevisionMismatch));
    }
  }
  return {};
}

// The owner is checked first, so another run's call gets the owner error even with the right
// token. An absent owner matches only an absent one. `now` must come from the same clock that
// stamped the space.
std::expected<void, std::string> validate_space_token(const ActionSpace& space, std::string_view token,
                                                      const std::optional<std::string>& owner,
                                                      Clock::Steady::time_point now) {
  if (owner != space.owner) return std::unexpected(std::string(kTokenOtherOwner));
  if (token != space.token) return std::unexpected(std::string(kTokenNotLatest));
  // A token exactly kTokenLife old is still accepted; it expires just after that.
  if (now - space.created_at > kTokenLife) return std::unexpected(std::string(kTokenExpired));
  return {};
}

std::string new_observation_token() {
  std::string uuid = new_uuid_v4();
  // In its usual 36-character form a UUID loses four dashes, leaving 32 hexadecimal digits after
  // the prefix.
  std::erase(uuid, '-');
  return std::string(kTokenPrefix) + uuid;
}

}  // namespace velkor::semantic_desktop
