#pragma once
// The model-metadata discoveries of the active model connection: the jobs scheduled and not yet finished, and what
// finished ones learned, reused by the next discovery of the same connection. Kept by the connection's owner
// (model_state.hpp) under its lock.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor::app {

// One discovery: the provider segment, the model and the fingerprint of the connection settings.
struct MetadataJobKey {
  std::string provider;
  std::string model;
  std::uint64_t connection = 0;
  auto operator<=>(const MetadataJobKey&) const = default;
};

// What is known about one model.
struct MetadataDiscoveryResult {
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> reasoning_efforts;
  std::optional<std::string> default_effort;
  std::optional<bool> supports_vision;
  bool operator==(const MetadataDiscoveryResult&) const = default;
};

struct MetadataJob {
  // The activation-counter value the job must still match.
  std::uint64_t generation = 0;
  bool check_vision = false;
  bool operator==(const MetadataJob&) const = default;
};

struct MetadataTasks {
  // Results kept at most; the next one past this empties the store first.
  static constexpr std::size_t kMaxDiscoveries = 128;

  std::map<MetadataJobKey, MetadataJob> jobs;
  std::map<MetadataJobKey, MetadataDiscoveryResult> discoveries;

  // Keeps the result under the key and ends its job: the job as it stood, or none when it was gone.
  std::optional<MetadataJob> finish(const MetadataJobKey& key, MetadataDiscoveryResult result) {
    if (discoveries.size() >= kMaxDiscoveries) discoveries.clear();
    discoveries.insert_or_assign(key, std::move(result));
    auto job = jobs.find(key);
    if (job == jobs.end()) return std::nullopt;
    MetadataJob out = job->second;
    jobs.erase(job);
    return out;
  }
};

}  // namespace velkor::app
