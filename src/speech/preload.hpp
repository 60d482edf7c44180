#pragma once
// Loading the recognizer at start-up, so that the first dictation does not wait for it; skipped when
// speech goes to the cloud or the models are missing. Only saves time: a failure is logged and the first
// session loads the recognizer itself.

#include <functional>

#include "speech/engine.hpp"

namespace velkor::speech {

void preload_recognizer(RecognizerCache& cache, const std::function<bool()>& cloud_configured);

}  // namespace velkor::speech
