#include "runtime/tool_media.hpp"

#include "runtime/tool_audio.hpp"
#include "runtime/user_images.hpp"
#include "session/media.hpp"
#include "session/session.hpp"

namespace velkor::runtime {

void ToolMedia::take(ToolResult& result) {
  for (auto& image : result.images) images_.push_back(std::move(image));
  result.images.clear();
  for (auto& clip : result.audio) audio_.push_back(std::move(clip));
  result.audio.clear();
}

void ToolMedia::hand_on(session::Session& session, bool hears_audio, session::MediaFolder* media) {
  if (!images_.empty()) {
    session.push_user_internal_blocks(user_message_blocks(std::string(kToolImagesText), images_, "[tool_images]"));
    images_.clear();
  }
  if (audio_.empty()) return;
  // Only the formats the wire carries are heard; every other clip is saved and named with its type, size
  // and the tool that transcribes it.
  std::vector<std::string> heard, saved;
  for (auto& clip : audio_) (hears_audio && session::input_audio_format(clip) ? heard : saved).push_back(std::move(clip));
  audio_.clear();
  if (!heard.empty()) session.push_user_internal_blocks(tool_audio_blocks(heard));
  if (!saved.empty()) session.push_user_internal(tool_audio_notes(saved, media));
}

}  // namespace velkor::runtime
