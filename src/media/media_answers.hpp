#pragma once
// What the image, video and audio tools answer. A tool that writes one file answers a MediaOutput: the
// output path, the folder it made for it when there was none, and the facts of that tool (sizes, dimensions,
// settings used), each key present only for the tools that give it; a batch answers a MediaBatch of one item
// per input. Each is written for the page by its
// description in media_fields.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::media {

// The keys in the order every tool writes them; a tool sets the ones it answers.
struct MediaOutput {
  static constexpr std::string_view kCommandTypeName = "MediaOutput";
  std::string output;
  // The output's folder when the tool made it (it did not exist).
  std::optional<std::string> created_dir;
  std::optional<std::uint32_t> source_width;
  std::optional<std::uint32_t> source_height;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> format;
  std::optional<std::string> direction;
  std::optional<std::uint64_t> sources;
  std::optional<std::string> quality;
  std::optional<double> start_sec;
  // Set by a cut: its end, or null when it ran to the end of the input.
  std::optional<std::optional<double>> end_sec;
  std::optional<std::uint64_t> size_before;
  std::optional<std::uint64_t> size_after;
  std::optional<std::uint64_t> saved_bytes;
  std::optional<double> fps;
  std::optional<std::uint32_t> scale;
  std::optional<std::uint64_t> size_bytes;
};

// One input of a batch and the file written for it.
struct MediaBatchItem {
  std::string input;
  std::string output;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> saved_bytes;
  std::uint64_t size_after = 0;
};

struct MediaBatch {
  static constexpr std::string_view kCommandTypeName = "MediaBatch";
  std::string output_dir;
  std::optional<std::string> created_dir;  // output_dir when the batch made it
  std::optional<std::string> format;  // the target format of a conversion
  std::uint64_t count = 0;
  std::vector<MediaBatchItem> results;
};

struct ImageInfo {
  static constexpr std::string_view kCommandTypeName = "ImageInfo";
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size_bytes = 0;
  std::string format;
};

// The probe's facts; each is null when the probe did not give it (in its own form: the duration is the
// probe's decimal text of seconds).
struct VideoInfo {
  static constexpr std::string_view kCommandTypeName = "VideoInfo";
  std::string path;
  std::optional<std::string> duration_seconds;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::uint64_t size_bytes = 0;
};

struct VideoFrames {
  static constexpr std::string_view kCommandTypeName = "VideoFrames";
  std::string output_dir;
  std::optional<std::string> created_dir;  // output_dir when the command made it
  std::uint64_t frames = 0;
  double interval_secs = 0;
};

// In the order and with the keys their descriptions give.
void to_json(Json& j, const MediaOutput& answer);
void to_json(Json& j, const MediaBatch& answer);
void to_json(Json& j, const ImageInfo& answer);
void to_json(Json& j, const VideoInfo& answer);
void to_json(Json& j, const VideoFrames& answer);

}  // namespace velkor::media
