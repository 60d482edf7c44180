#pragma once
// Speech as the program runs it: the dictation sessions, the model download and the start-up preload of
// the recognizer, over the application's speech state. Owns their threads and joins them when destroyed.

#include <memory>
#include <thread>

#include "speech/download.hpp"
#include "speech/session.hpp"

namespace velkor::speech {

class SpeechService {
 public:
  SpeechService(SpeechState state, SpeechDeps session, SttDownloadOptions download, DownloadEmit download_emit);
  ~SpeechService();
  SpeechService(const SpeechService&) = delete;
  SpeechService& operator=(const SpeechService&) = delete;

  // Starts the thread "preload" once; it skips loading when speech goes to the cloud or the models are
  // missing. A thread that cannot start is logged: the first session loads the recognizer itself.
  void start_preload();

  SpeechSessions& sessions() { return sessions_; }
  SttDownloads& downloads() { return downloads_; }
  const SpeechState& state() const { return state_; }

 private:
  SpeechState state_;
  std::function<std::optional<cloud::CloudSttConfig>()> cloud_;
  SpeechSessions sessions_;
  SttDownloads downloads_;
  std::thread preload_;
};

}  // namespace velkor::speech
