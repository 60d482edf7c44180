#pragma once
// Background discovery of the active model's metadata: its context window, the reasoning efforts it
// accepts and whether it reads images, from an earlier discovery of the same connection, the provider's
// model list, the built-in tables, the public catalogue and an image probe. What is found is written into
// the model's entry without overriding what the user set, applied to the running context limit while the
// connection is still the active one, and announced with `model-metadata-updated` when anything changed.
//
// Jobs are keyed by provider, model and a fingerprint of the connection settings; at most two run at once,
// in the order they were scheduled, on the blocking pool. A job whose activation has been replaced by the
// time its turn comes gives up without a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/model_settings/activation.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/metadata_requests.hpp"
#include "llm/providers/model_catalogue.hpp"
#include "utils/json.hpp"

namespace velkor {
class BlockingPool;
}

namespace velkor::app::llm_config {

inline constexpr std::string_view kModelMetadataUpdatedEvent = "model-metadata-updated";
inline constexpr std::size_t kMetadataPermits = 2;

// Sends a window event to every window; a failure to deliver is the sender's to ignore.
using WindowEvent = std::function<void(std::string_view event, const Json& payload)>;

// What the discovery reaches outside the program; tests point both at loopback servers.
struct MetadataSources {
  MetadataRequestLimits limits;
  llm::CatalogueSource catalogue;
};

class MetadataService final : public MetadataDiscovery {
 public:
  MetadataService(ModelSettingsDeps deps, std::shared_ptr<BlockingPool> pool, WindowEvent emit,
                  MetadataSources sources = {});
  ~MetadataService() override;
  MetadataService(const MetadataService&) = delete;
  MetadataService& operator=(const MetadataService&) = delete;

  void schedule(const LlamaConfig& settings, std::uint64_t generation, bool check_vision) override;

  // Drops what still waits and waits (at most `bound`) for the running discoveries to end.
  void stop(std::chrono::milliseconds bound = std::chrono::seconds(60));
  // True once nothing runs or waits, waiting at most `bound`.
  bool wait_idle(std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::app::llm_config
