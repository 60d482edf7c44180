#pragma once
// Registration of the media area: the image commands, the video and audio commands, and the subtitle
// command with the video bridge through which the agent's video_subtitle_extract tool reaches the same
// pipeline.

#include <memory>

#include "core/command_registry.hpp"
#include "media/subtitle_pipeline.hpp"
#include "media/video_commands.hpp"

namespace velkor {
class ServiceBridges;
}

namespace velkor::media {

// What the subtitle pipeline needs of the program. The recognizer and the cookies are seams: empty until
// the speech engine and the cookie vault are installed (a run that needs recognition then says so).
struct SubtitleServices {
  std::function<void(const Json& payload)> progress;  // the video:progress event to every window
  SpeechRecognizer recognizer;
  CookieSource cookies;
  ProgramRunner runner = real_runner();
};

struct SubtitleArgs {
  std::string input;
  static constexpr auto kArgs = std::tuple{command_arg("input", &SubtitleArgs::input)};
};

// The result of video_extract_subtitles, or the pipeline's text.
[[nodiscard]] std::expected<VideoSubtitleResult, std::string> extract_subtitles(const SubtitleServices& services,
                                                                               std::string_view input,
                                                                               std::stop_token stop = {});

void register_media_commands(CommandRegistry& registry, std::shared_ptr<const SubtitleServices> subtitles,
                             VideoDeps video = {});

// Fills the video bridge; true when this call filled it (a second installation leaves the first).
bool install_video_bridge(ServiceBridges& bridges, std::shared_ptr<const SubtitleServices> subtitles);

}  // namespace velkor::media
