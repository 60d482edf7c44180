/*
 * Ties the speech parts to one shared state and runs the recognizer preload on a thread of its
 * own.
 */
#include "speech/service.hpp"

#include <pthread.h>

#include <system_error>

#include "speech/preload.hpp"
#include "utils/log.hpp"

namespace velkor::speech {

// state_ and cloud_ take copies before the originals are moved into sessions_. That relies on the
// order in which the class declares its members.
SpeechService::SpeechService(SpeechState state, SpeechDeps session, SttDownloadOptions download,
                             DownloadEmit download_emit)
    : state_(state),
      cloud_(session.cloud),
      sessions_(std::move(state), std::move(session)),
      downloads_(std::move(download), std::move(download_emit)) {}

SpeechService::~SpeechService() {
  if (preload_.joinable()) preload_.join();
}

void SpeechService::start_preload() {
  // The thread stays joinable after it has finished, until the destructor joins it, so this test
  // holds back every later call.
  if (preload_.joinable()) return;
  try {
    preload_ = std::thread([cache = state_.cache, cloud = cloud_] {
      preload_recognizer(*cache, [&cloud] { return cloud && cloud().has_value(); });
    });
    pthread_setname_np(preload_.native_handle(), "preload");
  } catch (const std::system_error& e) {
    VLOG_WARN("[Preload] Failed to spawn preload thread (will lazy-init): {}", e.what());
  }
}

}  // namespace velkor::speech
