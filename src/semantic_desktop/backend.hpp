#pragma once
// The shared state behind the semantic desktop tools: the adapter's three collaborators, the one current
// action space (a read turned into a bounded list of numbered candidates, tied to a short-lived
// observation token) and the enhanced-mode history. The tool registry keeps the state as an opaque
// shared handle (tools::SemanticDesktopBackend); each tool call works on a SemanticBackend, a copy of that
// handle carrying the run's signals.
//
// Owners: a stored space belongs to the execution owner of the run that made the call, and a token is only
// honoured for that owner. The owner is handed in by the caller (it travels in the run's context, never in
// thread-local state), so work the backend does on its pool threads sees the caller's owner.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/signals.hpp"
#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "semantic_desktop/adapter.hpp"
#include "tools/desktop_handles.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor {
class BlockingPool;
}

namespace velkor::config {
struct ModelRegistry;
}

namespace velkor::semantic_desktop {

using desktop_automation::RecentAction;

inline constexpr std::size_t kMaxSpaceCandidates = 4096;
inline constexpr std::chrono::seconds kTokenLife{120};
inline constexpr std::string_view kTokenPrefix = "obs:";
// How long one UI-tree read and the derivation of its candidates may take on the pool before the call
// gives up on it (the work itself runs to its end unobserved).
inline constexpr std::chrono::milliseconds kSpaceReadTimeout{15'000};
inline constexpr std::size_t kBackendPoolThreads = 4;
inline constexpr std::size_t kBackendPoolQueue = 32;

inline const std::string_view kNoCandidates = text_pattern(TextCode::SemNoCandidates);
inline const std::string_view kTooManyCandidates = text_pattern(TextCode::SemTooManyCandidates);
inline const std::string_view kCandidateIdInvalid = text_pattern(TextCode::SemCandidateIdInvalid);
inline const std::string_view kCandidateRevisionMismatch = text_pattern(TextCode::SemCandidateRevisionMismatch);
inline const std::string_view kTokenOtherOwner = text_pattern(TextCode::SemTokenOtherOwner);
inline const std::string_view kTokenNotLatest = text_pattern(TextCode::SemTokenNotLatest);
inline const std::string_view kTokenExpired = text_pattern(TextCode::SemTokenExpired);

// One read turned into candidates. Copies are deep and independent of the stored space.
struct ActionSpace {
  std::string token;  // "obs:" and the 32 lowercase hex digits of a fresh version 4 UUID
  desktop_automation::Observation observation;
  std::vector<desktop_automation::ActionCandidate> candidates;  // 1 to 4096, ids unique, adapter order
  std::map<std::string, desktop_automation::SemanticLocator> locators;  // by candidate id, where the adapter gave one
  std::optional<std::string> goal_key;  // the enhanced episode's key; absent for a plain observation
  std::optional<std::string> owner;     // the execution owner of the storing call; absent outside a run
  desktop_automation::ObservationScope scope;
  std::optional<std::string> launch_ref;
  Clock::Steady::time_point created_at;
};

inline constexpr std::size_t kMaxRecentActions = 8;

// The enhanced mode's history of the current goal.
struct EnhancedStepState {
  std::string goal_key;                      // empty: no episode yet
  std::vector<RecentAction> recent_actions;  // oldest first, at most 8
  std::optional<std::string> owner;
  std::uint32_t no_progress_count = 0;
};

// Makes every screen capture the pixel tools remember unusable, for the desktop client the registry holds.
// Left empty, the desktop family that runs the pixel tools spends the captures it remembers for that client.
using CaptureInvalidation = std::function<Status(const tools::DesktopClient&)>;

// Where an enhanced step reads the decision services' settings, anew at every step.
using ModelRegistryLoader = std::function<Result<config::ModelRegistry>()>;

struct BackendOptions {
  // Null: the system clock. A clock given here outlives the backend and any read it handed to the pool.
  const Clock* clock = nullptr;
  // Null: a small pool of the backend's own, joined when the last copy of the handles goes.
  std::shared_ptr<BlockingPool> pool;
  CaptureInvalidation invalidate_captures;
  std::chrono::milliseconds read_timeout = kSpaceReadTimeout;
  // Empty: none was handed over, and an enhanced step answers that it has no model configuration.
  ModelRegistryLoader load_model_registry;
  // The clock of the decision clients' retries; null: the system clock.
  const Clock* decision_clock = nullptr;
};

// What an enhanced step starts from: the episode's goal key (the stored one when the episode goes on) and
// its recent actions.
struct EnhancedStepStart {
  std::string goal_key;
  std::vector<RecentAction> recent_actions;
};

// What the caller of a backend operation is: the owner key of its run and its stop token.
struct CallerRun {
  std::optional<std::string> owner;
  std::stop_token stop;
};

}  // namespace velkor::semantic_desktop

namespace velkor::desktop {

// The content of the registry's semantic backend handle: collaborators and the two stores, shared by every
// copy of the handle.
class SemanticHandles {
 public:
  SemanticHandles(std::shared_ptr<const semantic_desktop::ObservationSource> source,
                  std::shared_ptr<const semantic_desktop::SemanticAdapter> adapter,
                  std::shared_ptr<const semantic_desktop::ActionExecutor> executor,
                  semantic_desktop::BackendOptions options = {});
  ~SemanticHandles();
  SemanticHandles(const SemanticHandles&) = delete;
  SemanticHandles& operator=(const SemanticHandles&) = delete;

  using SpaceStore = Locked<std::optional<semantic_desktop::ActionSpace>>;

  const semantic_desktop::ObservationSource& source() const { return *source_; }
  const semantic_desktop::SemanticAdapter& adapter() const { return *adapter_; }
  const semantic_desktop::ActionExecutor& executor() const { return *executor_; }
  // For work handed to the pool, which must not keep the handles (and so the pool) alive itself.
  const std::shared_ptr<const semantic_desktop::ObservationSource>& shared_source() const { return source_; }
  const std::shared_ptr<const semantic_desktop::SemanticAdapter>& shared_adapter() const { return adapter_; }
  const std::shared_ptr<SpaceStore>& shared_space_store() const { return space_store_; }
  const Clock& clock() const { return *clock_; }
  BlockingPool& pool() const { return *pool_; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }
  const semantic_desktop::CaptureInvalidation& capture_invalidation() const { return invalidate_captures_; }
  Result<config::ModelRegistry> load_model_registry() const;
  const Clock* decision_clock() const { return decision_clock_; }

  // Held only to copy a value in or out.
  SpaceStore& space_store() const { return *space_store_; }
  Locked<semantic_desktop::EnhancedStepState>& enhanced_state() const { return enhanced_state_; }

 private:
  std::shared_ptr<const semantic_desktop::ObservationSource> source_;
  std::shared_ptr<const semantic_desktop::SemanticAdapter> adapter_;
  std::shared_ptr<const semantic_desktop::ActionExecutor> executor_;
  const Clock* clock_;
  std::shared_ptr<BlockingPool> pool_;
  semantic_desktop::CaptureInvalidation invalidate_captures_;
  std::chrono::milliseconds read_timeout_;
  semantic_desktop::ModelRegistryLoader load_model_registry_;
  const Clock* decision_clock_;
  std::shared_ptr<SpaceStore> space_store_;
  mutable Locked<semantic_desktop::EnhancedStepState> enhanced_state_;
};

}  // namespace velkor::desktop

namespace velkor::semantic_desktop {

using desktop::SemanticHandles;

// The registry's backend slot value over a new set of handles.
tools::SemanticDesktopBackend make_semantic_desktop_backend(std::shared_ptr<const ObservationSource> source,
                                                            std::shared_ptr<const SemanticAdapter> adapter,
                                                            std::shared_ptr<const ActionExecutor> executor,
                                                            BackendOptions options = {});

// The working copy one tool call uses: the shared handles and the run's signals.
class SemanticBackend {
 public:
  SemanticBackend(std::shared_ptr<SemanticHandles> handles, std::optional<SharedSignals> run_signals);

  const SemanticHandles& handles() const { return *handles_; }
  const std::optional<SharedSignals>& run_signals() const { return run_signals_; }

  // Empties the store; every earlier token is useless afterwards.
  void clear_space() const;
  // A copy of the stored space, if any.
  std::optional<ActionSpace> current_space() const;

  // Reads `scope` through the source and stores what it gives (store_observation), on the backend's pool
  // under its read time-out and the caller's stop; a failed read leaves the store as it was, and so does a
  // read the call gave up on (time-out, stop) when it finishes later.
  [[nodiscard]] std::expected<ActionSpace, std::string> observe_scoped(const CallerRun& caller,
                                                                       std::optional<std::string> goal_key,
                                                                       desktop_automation::ObservationScope scope,
                                                                       std::optional<std::string> launch_ref,
                                                                       std::string goal) const;
  // Derives the candidates and their locators, checks them and replaces the stored space with the result,
  // owned by `owner`; whoever made the previous space. Runs on the calling thread.
  [[nodiscard]] std::expected<ActionSpace, std::string> store_observation(const std::optional<std::string>& owner,
                                                                          desktop_automation::Observation observation,
                                                                          std::optional<std::string> goal_key,
                                                                          desktop_automation::ObservationScope scope,
                                                                          std::optional<std::string> launch_ref,
                                                                          std::string_view goal) const;

  // Goes on with the current enhanced episode when it belongs to the same owner (any goal), or, outside
  // runs, when the goal is still the same bounded goal; else starts a new one for `goal`.
  EnhancedStepStart begin_enhanced_step(const std::optional<std::string>& owner, std::string_view goal) const;
  // Adds the executed candidate to the episode of `goal_key` (nothing for another key): at most the 8 latest
  // actions are kept, and the same action doing nothing again counts one more step without progress.
  void record_enhanced_result(std::string_view goal_key, const desktop_automation::ActionCandidate& candidate,
                              desktop_automation::Verification verification) const;

 private:
  std::shared_ptr<SemanticHandles> handles_;
  std::optional<SharedSignals> run_signals_;
};

// The candidate list rules a stored space keeps: 1 to 4096 candidates, non-blank ids without repeats (exact
// bytes), each of the observation's revision. The first broken rule's text.
[[nodiscard]] std::expected<void, std::string> validate_action_space(
    const desktop_automation::Observation& observation, const std::vector<desktop_automation::ActionCandidate>& candidates);

// Whether `token`, presented by a call of `owner` at `now`, is the space's and still alive: the owner
// first, then the token, then the age (120 s exactly is still alive).
[[nodiscard]] std::expected<void, std::string> validate_space_token(const ActionSpace& space, std::string_view token,
                                                                    const std::optional<std::string>& owner,
                                                                    Clock::Steady::time_point now);

// "obs:" and a fresh version 4 UUID without its hyphens.
std::string new_observation_token();

}  // namespace velkor::semantic_desktop
