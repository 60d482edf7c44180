#pragma once
// The speech part of the application state: the process's one recognizer cache and the dictation session
// slot. Both are shared: the session thread, file recognition, the subtitle fall-back and the preload all
// reach them from here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/locked.hpp"

namespace velkor::speech {

class RecognizerCache;

enum class SessionPhase : std::uint8_t { Idle = 0, Recording = 1, Decoding = 2 };
std::string_view phase_name(SessionPhase phase);

struct SessionSlot {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> cancel;
  SessionPhase phase = SessionPhase::Idle;
};

struct SpeechState {
  // Over the speech library beside the executable.
  SpeechState();
  explicit SpeechState(std::shared_ptr<RecognizerCache> cache);
  std::shared_ptr<RecognizerCache> cache;
  std::shared_ptr<Locked<SessionSlot>> session;
};

}  // namespace velkor::speech
