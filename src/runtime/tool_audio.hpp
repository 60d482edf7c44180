#pragma once
// Sound a tool returned (an MCP tool's audio parts), as the leader loop hands it to the model after the
// batch's results: as audio parts when the model hears sound through its wire protocol, otherwise saved
// into the media folder with a note that names the file, its type and size, and the tool that transcribes it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "session/types.hpp"

namespace velkor::session {
class MediaFolder;
}

namespace velkor::runtime {

// The text before the sound clips the tools of one batch returned.
inline constexpr std::string_view kToolAudioText = "[以上工具返回的音频]";
// The largest clip written to a file (its decoded size); a larger one is named and left out.
inline constexpr std::size_t kMaxSavedToolAudioBytes = std::size_t{12} << 20;
// The tool that transcribes a sound file (local speech recognition of a media file).
inline constexpr std::string_view kTranscribeTool = "video_subtitle_extract";

// The text block followed by one audio block per clip: for a model that hears sound.
std::vector<session::ContentBlock> tool_audio_blocks(const std::vector<std::string>& clips);

// One note per clip for a model that does not hear sound: each clip saved into `media` (null: none, so the
// clip is reported as not saved) and the note naming the file, or why it was not saved.
std::string tool_audio_notes(const std::vector<std::string>& clips, session::MediaFolder* media);

}  // namespace velkor::runtime
