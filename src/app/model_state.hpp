#pragma once
// The owner of the active model connection and of the configuration file the model settings write. The
// run service, the model-settings rules and the metadata discovery read copies of it and change it through
// the operations below, each under the connection's one lock. Once a holder has failed inside that lock
// every operation answers the poisoned-lock error.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/llama_config.hpp"
#include "app/metadata_tasks.hpp"
#include "app/model_connection.hpp"
#include "utils/error.hpp"
#include "utils/locked.hpp"

namespace velkor::app {

struct Services;

class ModelState {
 public:
  // The connection starts empty, with the refine threshold of `services`' configuration; the file is the
  // configuration `services` searched first ("" without one).
  explicit ModelState(const Services& services);
  // Without a configuration: an empty connection with this threshold, writing `config_file`.
  explicit ModelState(double refine_threshold, std::filesystem::path config_file = {});
  ModelState(const ModelState&) = delete;
  ModelState& operator=(const ModelState&) = delete;

  const std::filesystem::path& config_file() const { return config_file_; }

  // ---- reads: copies of what is held now ----
  Result<ModelConnection> current() const;
  // The active settings; none while no connection is held.
  Result<std::optional<LlamaConfig>> active_settings() const;
  // Tokens the active model accepts; 0 when none is known.
  Result<std::uint64_t> context_limit() const;
  // The forced-refine threshold the runs and the switch guard go by.
  Result<double> refine_threshold() const;

  // ---- changes of the connection ----
  // Makes `settings` the active connection with `context_limit`; `context_window` is the window the user
  // gave, which the limit keeps until the next activation (a discovery does not replace it). Raises the
  // activation counter and answers its new value.
  Result<std::uint64_t> activate(const LlamaConfig& settings, std::uint64_t context_limit,
                                 std::optional<std::uint64_t> context_window);
  // Holds `settings`, found in the configuration, with `context_limit` while no connection is held (the
  // start-up load, a status check with nothing held); the activation counter stays. Answers whether it was
  // taken up: a connection held meanwhile stays as it is.
  Result<bool> take_up(const LlamaConfig& settings, std::uint64_t context_limit);
  // The window the user set for `provider`'s `model`: when that is the active model it becomes its limit
  // and the window the next discoveries keep. Answers whether it was the active model.
  Result<bool> set_context_window(std::string_view provider, std::string_view model, std::uint64_t window);
  // `provider`'s reasoning effort (none: cleared), for the active connection when it goes to `provider`.
  Status set_reasoning_effort(std::string_view provider, const std::optional<std::string>& effort);
  // After a sign-out from `provider`'s account: an active connection to it keeps neither model nor key.
  Status forget_sign_in(std::string_view provider);
  // The commands check the range the user may set; the configuration's reading checks its own.
  Status set_refine_threshold(double threshold);

  // ---- the metadata discoveries of the active connection ----
  // Files a discovery of `key` for `settings`, activated under `generation`. Answers what an earlier
  // discovery of the same key found, to start from; none when nothing is to start: the activation is no
  // longer the current one, or a job of the key already waits (it now carries this generation, and the
  // vision check when either asked for it).
  Result<std::optional<MetadataDiscoveryResult>> file_discovery(const MetadataJobKey& key, const LlamaConfig& settings,
                                                                std::uint64_t generation, bool check_vision);
  // Whether the job of `key` still belongs to the current activation of `settings`; one that does not
  // is dropped. False on a poisoned lock.
  bool discovery_wanted(const MetadataJobKey& key, const LlamaConfig& settings);
  // Whether that job still belongs to it and asked for the vision check.
  bool vision_check_wanted(const MetadataJobKey& key, const LlamaConfig& settings) const;
  // Keeps `found` under `key` and ends its job: the job as it stood, or none when it was gone.
  Result<std::optional<MetadataJob>> finish_discovery(const MetadataJobKey& key, MetadataDiscoveryResult found);
  // What a finished discovery learned of the window (`discovered`: the entry's own window, else the one
  // found), while `settings` activated under `generation` is still the active connection: the limit
  // becomes the user's window, else a positive `discovered`. Answers whether the limit moved.
  Result<bool> take_discovered_limit(const LlamaConfig& settings, std::uint64_t generation,
                                     std::optional<std::int64_t> discovered);
  // Discoveries filed and not finished.
  Result<std::size_t> discoveries_waiting() const;

 private:
  // The tests' way to a failed holder (tests/support/model_state_seam.hpp).
  friend struct ModelStateSeam;

  struct Held {
    ModelConnection connection;
    MetadataTasks tasks;
  };

  mutable Locked<Held> held_;
  std::filesystem::path config_file_;
};

}  // namespace velkor::app
