/*
 * Names the session phases as text and builds the speech state, whose copies share one recognizer
 * cache and one session slot through shared pointers.
 */
#include "speech/state.hpp"

#include "speech/engine.hpp"
#include "speech/sherpa_backend.hpp"

namespace velkor::speech {

std::string_view phase_name(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::Recording: return "recording";
    case SessionPhase::Decoding: return "decoding";
    case SessionPhase::Idle: break;
  }
  // Idle ends here, and so would a value outside the enum.
  return "idle";
}

SpeechState::SpeechState() : SpeechState(std::make_shared<RecognizerCache>(lazy_sherpa_backend())) {}
SpeechState::SpeechState(std::shared_ptr<RecognizerCache> c)
    : cache(std::move(c)), session(std::make_shared<Locked<SessionSlot>>()) {}

}  // namespace velkor::speech
