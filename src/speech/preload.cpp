/*
 * Asks two questions in turn, whether speech goes to the cloud and whether the models can be
 * found, and loads the recognizer only when neither stands in the way. Each way out leaves one log
 * line and returns nothing to the caller.
 */
#include "speech/preload.hpp"

#include "utils/log.hpp"

namespace velkor::speech {

void preload_recognizer(RecognizerCache& cache, const std::function<bool()>& cloud_configured) {
  if (cloud_configured && cloud_configured()) {
    VLOG_INFO("[Preload] STT preload skipped (cloud route, local recognizer not needed)");
    return;
  }
  if (auto paths = cache.resolve_paths(); !paths) {
    VLOG_INFO("[Preload] STT preload skipped (model not downloaded): {}", paths.error().to_string());
    return;
  }
  if (auto loaded = cache.get_or_load(true); loaded) {
    VLOG_INFO("[Preload] STT recognizer loaded");
  } else {
    VLOG_WARN("[Preload] STT recognizer preload failed (will lazy-init): {}", loaded.error());
  }
}

}  // namespace velkor::speech
