#pragma once
// The video and audio tools page: probe, sound extraction, frames, compression, GIF, cut and audio
// conversion, each one fixed ffmpeg or ffprobe argument list run as a child process. Command handlers run
// on the blocking pool (the dispatcher puts them there), so a conversion never holds a runtime thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/command_registry.hpp"
#include "media/media_answers.hpp"
#include "media/media_programs.hpp"
#include "utils/json.hpp"

namespace velkor::media {

inline constexpr std::uint64_t kMaxVideoBytes = 10737418240ULL;  // 10 GiB

struct VideoDeps {
  ProgramRunner runner = real_runner();
  std::function<std::expected<FfmpegSuite, std::string>()> suite = ensure_ffmpeg_suite;
};

struct VideoInfoArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &VideoInfoArgs::path)};
};
struct ExtractAudioArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<std::string> format;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &ExtractAudioArgs::inputPath),
                                           command_arg("outputPath", &ExtractAudioArgs::outputPath),
                                           command_arg("format", &ExtractAudioArgs::format)};
};
struct ExtractFramesArgs {
  std::string inputPath;
  std::string outputDir;
  std::optional<double> intervalSecs;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &ExtractFramesArgs::inputPath),
                                           command_arg("outputDir", &ExtractFramesArgs::outputDir),
                                           command_arg("intervalSecs", &ExtractFramesArgs::intervalSecs)};
};
struct CompressVideoArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<std::string> quality;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &CompressVideoArgs::inputPath),
                                           command_arg("outputPath", &CompressVideoArgs::outputPath),
                                           command_arg("quality", &CompressVideoArgs::quality)};
};
struct ToGifArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<double> fps;
  std::optional<std::uint32_t> scale;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &ToGifArgs::inputPath),
                                           command_arg("outputPath", &ToGifArgs::outputPath),
                                           command_arg("fps", &ToGifArgs::fps), command_arg("scale", &ToGifArgs::scale)};
};
struct CutArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<double> startSec;
  std::optional<double> endSec;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &CutArgs::inputPath),
                                           command_arg("outputPath", &CutArgs::outputPath),
                                           command_arg("startSec", &CutArgs::startSec),
                                           command_arg("endSec", &CutArgs::endSec)};
};
struct AudioConvertArgs {
  std::string inputPath;
  std::string outputPath;
  std::optional<std::string> bitrate;
  static constexpr auto kArgs = std::tuple{command_arg("inputPath", &AudioConvertArgs::inputPath),
                                           command_arg("outputPath", &AudioConvertArgs::outputPath),
                                           command_arg("bitrate", &AudioConvertArgs::bitrate)};
};

using VideoAnswer = std::expected<MediaOutput, std::string>;
std::expected<VideoInfo, std::string> video_info(const VideoInfoArgs& args, const VideoDeps& deps);
VideoAnswer video_extract_audio(const ExtractAudioArgs& args, const VideoDeps& deps);
std::expected<VideoFrames, std::string> video_extract_frames(const ExtractFramesArgs& args, const VideoDeps& deps);
VideoAnswer video_compress(const CompressVideoArgs& args, const VideoDeps& deps);
VideoAnswer video_to_gif(const ToGifArgs& args, const VideoDeps& deps);
VideoAnswer video_cut(const CutArgs& args, const VideoDeps& deps);
VideoAnswer audio_convert(const AudioConvertArgs& args, const VideoDeps& deps);

// What video_info answers of ffprobe's JSON about `path` (-show_format -show_streams), the file size left
// at 0; an error when the text is not JSON.
std::expected<VideoInfo, std::string> read_video_probe(std::string_view probe, const std::string& path);

// A number as program arguments take it: the fewest digits that read back as the same double, no exponent,
// no fraction when whole ("1.5", "10", "0.001").
std::string shortest_decimal(double value);

void register_video_commands(CommandRegistry& registry, VideoDeps deps = {});

}  // namespace velkor::media
