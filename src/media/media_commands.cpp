/*
 * Puts the media commands into the registry and offers the subtitle pipeline a second way in
 * through the video bridge. Both ways go through extract_subtitles with the same kind of shared
 * services. They differ in what they answer: the command gives the typed result and rewords the
 * error of a stopped run, while the bridge gives JSON text and passes the pipeline's error on
 * unchanged.
 */
#include "media/media_commands.hpp"

#include <stop_token>

#include <fmt/format.h>

#include "core/service_bridges.hpp"
#include "core/texts.hpp"
#include "media/image_commands.hpp"
#include "utils/log.hpp"

namespace velkor::media {

namespace {

PipelineDeps pipeline_deps(const SubtitleServices& services) {
  PipelineDeps deps;
  deps.progress = services.progress;
  deps.recognizer = services.recognizer;
  deps.cookies = services.cookies;
  deps.runner = services.runner;
  return deps;
}

}  // namespace

std::expected<VideoSubtitleResult, std::string> extract_subtitles(const SubtitleServices& services,
                                                                  std::string_view input, std::stop_token stop) {
  return run_subtitle_pipeline(input, pipeline_deps(services), std::move(stop));
}

void register_media_commands(CommandRegistry& registry, std::shared_ptr<const SubtitleServices> subtitles,
                             VideoDeps video) {
  register_image_commands(registry);
  register_video_commands(registry, std::move(video));
  // The lambda holds its own shared_ptr, so the services live as long as the registered command.
  registry.add_typed<SubtitleArgs>("video_extract_subtitles", [subtitles](SubtitleArgs args, std::stop_token stop) {
    // The token is copied here, not moved, because it is asked again after the run.
    auto result = extract_subtitles(*subtitles, args.input, stop);
    // A call stopped by its caller did not complete: its task failed, with the pipeline's reason.
    if (!result && stop.stop_requested()) {
      return decltype(result)(std::unexpected(render(TextCode::SubtitleTaskFailed, {result.error()})));
    }
    return result;
  });
}

bool install_video_bridge(ServiceBridges& bridges, std::shared_ptr<const SubtitleServices> subtitles) {
  const bool filled = bridges.video_extract.set_once(
      [subtitles](const std::string& input, std::stop_token stop) -> std::expected<std::string, std::string> {
        auto result = extract_subtitles(*subtitles, input, std::move(stop));
        if (!result) return std::unexpected(std::move(result.error()));
        // Serializing can throw; the catch turns that into the error text, so the bridge's caller
        // has one way of failing to handle.
        try {
          return result_json(*result).dump();
        } catch (const std::exception& e) {
          return std::unexpected(render(TextCode::MediaSubtitlesNotSerialized, {e.what()}));
        }
      });
  if (filled) VLOG_INFO("[video] tool bridge registered");
  return filled;
}

}  // namespace velkor::media
