#pragma once
// The speech commands of the frontend: stt_start, stt_stop, stt_cancel, stt_status,
// stt_recognize_file and stt_download_model.

#include <memory>

namespace velkor {
class CommandRegistry;
}

namespace velkor::speech {

class SpeechService;

void register_speech_commands(CommandRegistry& registry, std::shared_ptr<SpeechService> speech);

}  // namespace velkor::speech
