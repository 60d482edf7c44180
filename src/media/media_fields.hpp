#pragma once
// What the image, video and audio tools and the subtitle command answer, and the descriptions they are
// written and typed for the pages from. A tool that writes one file answers a MediaOutput: the output path
// and the facts of that tool (sizes, dimensions, settings used), each key present only for the tools that
// give it; a batch answers a MediaBatch of one item per input. Include from .cpp files (and the page type
// generator).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fields.hpp"
#include "media/subtitle.hpp"
#include "media/subtitle_pipeline.hpp"

namespace velkor::media {

// The keys in the order every tool writes them; a tool sets the ones it answers.
struct MediaOutput {
  std::string output;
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
  std::string output_dir;
  std::optional<std::string> format;  // the target format of a conversion
  std::uint64_t count = 0;
  std::vector<MediaBatchItem> results;
};

struct ImageInfo {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t size_bytes = 0;
  std::string format;
};

// The probe's facts; each is null when the probe did not give it (in its own form: the duration is the
// probe's decimal text of seconds).
struct VideoInfo {
  std::string path;
  std::optional<std::string> duration_seconds;
  std::optional<std::string> video_codec;
  std::optional<std::string> audio_codec;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::uint64_t size_bytes = 0;
};

struct VideoFrames {
  std::string output_dir;
  std::uint64_t frames = 0;
  double interval_secs = 0;
};

namespace media_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kOutputRec = record<MediaOutput>(
    "MediaOutput", "", field<Text>("output", &MediaOutput::output),
    field<Opt<U32>>("source_width", &MediaOutput::source_width, Presence::Option, Put::IfSet),
    field<Opt<U32>>("source_height", &MediaOutput::source_height, Presence::Option, Put::IfSet),
    field<Opt<U32>>("width", &MediaOutput::width, Presence::Option, Put::IfSet),
    field<Opt<U32>>("height", &MediaOutput::height, Presence::Option, Put::IfSet),
    field<Opt<Text>>("format", &MediaOutput::format, Presence::Option, Put::IfSet),
    field<Opt<Text>>("direction", &MediaOutput::direction, Presence::Option, Put::IfSet),
    field<Opt<U64>>("sources", &MediaOutput::sources, Presence::Option, Put::IfSet),
    field<Opt<Text>>("quality", &MediaOutput::quality, Presence::Option, Put::IfSet),
    field<Opt<F64>>("start_sec", &MediaOutput::start_sec, Presence::Option, Put::IfSet),
    field<Opt<Opt<F64>>>("end_sec", &MediaOutput::end_sec, Presence::Option, Put::IfSet),
    field<Opt<U64>>("size_before", &MediaOutput::size_before, Presence::Option, Put::IfSet),
    field<Opt<U64>>("size_after", &MediaOutput::size_after, Presence::Option, Put::IfSet),
    field<Opt<U64>>("saved_bytes", &MediaOutput::saved_bytes, Presence::Option, Put::IfSet),
    field<Opt<F64>>("fps", &MediaOutput::fps, Presence::Option, Put::IfSet),
    field<Opt<U32>>("scale", &MediaOutput::scale, Presence::Option, Put::IfSet),
    field<Opt<U64>>("size_bytes", &MediaOutput::size_bytes, Presence::Option, Put::IfSet));

inline constexpr auto kBatchItemRec = record<MediaBatchItem>(
    "MediaBatchItem", "", field<Text>("input", &MediaBatchItem::input),
    field<Text>("output", &MediaBatchItem::output),
    field<Opt<U32>>("width", &MediaBatchItem::width, Presence::Option, Put::IfSet),
    field<Opt<U32>>("height", &MediaBatchItem::height, Presence::Option, Put::IfSet),
    field<Opt<U64>>("saved_bytes", &MediaBatchItem::saved_bytes, Presence::Option, Put::IfSet),
    field<U64>("size_after", &MediaBatchItem::size_after));

inline constexpr auto kBatchRec = record<MediaBatch>(
    "MediaBatch", "", field<Text>("output_dir", &MediaBatch::output_dir),
    field<Opt<Text>>("format", &MediaBatch::format, Presence::Option, Put::IfSet),
    field<U64>("count", &MediaBatch::count), field<List<Record<kBatchItemRec>>>("results", &MediaBatch::results));

inline constexpr auto kImageInfoRec = record<ImageInfo>(
    "ImageInfo", "", field<Text>("path", &ImageInfo::path), field<U32>("width", &ImageInfo::width),
    field<U32>("height", &ImageInfo::height), field<U64>("size_bytes", &ImageInfo::size_bytes),
    field<Text>("format", &ImageInfo::format));

inline constexpr auto kVideoInfoRec = record<VideoInfo>(
    "VideoInfo", "", field<Text>("path", &VideoInfo::path),
    field<Opt<Text>>("duration_seconds", &VideoInfo::duration_seconds),
    field<Opt<Text>>("video_codec", &VideoInfo::video_codec),
    field<Opt<Text>>("audio_codec", &VideoInfo::audio_codec), field<Opt<I64>>("width", &VideoInfo::width),
    field<Opt<I64>>("height", &VideoInfo::height), field<U64>("size_bytes", &VideoInfo::size_bytes));

inline constexpr auto kFramesRec = record<VideoFrames>(
    "VideoFrames", "", field<Text>("output_dir", &VideoFrames::output_dir), field<U64>("frames", &VideoFrames::frames),
    field<F64>("interval_secs", &VideoFrames::interval_secs));

inline constexpr auto kCueRec = record<Cue>("SubtitleCue", "", field<I64>("start_ms", &Cue::start_ms),
                                            field<I64>("end_ms", &Cue::end_ms), field<Text>("text", &Cue::text));

inline constexpr auto kSubtitlesRec = record<VideoSubtitleResult>(
    "VideoSubtitles", "", field<Text>("source", &VideoSubtitleResult::source),
    field<Opt<Text>>("title", &VideoSubtitleResult::title),
    field<Opt<I64>>("duration_ms", &VideoSubtitleResult::duration_ms),
    field<List<Record<kCueRec>>>("cues", &VideoSubtitleResult::cues),
    field<Flag>("truncated", &VideoSubtitleResult::truncated));

}  // namespace media_fields

}  // namespace velkor::media
