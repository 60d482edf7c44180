/*
 * Describes, as compile-time constants, how each media answer maps to JSON: a record ties a key
 * and a value type to a struct member, in the order the keys are written. The to_json functions of
 * the media answers pass these records to the writer as template arguments. Records nest by naming
 * another record as a list's element, so an element's record has to stand above the one that uses
 * it. A new member of an answer struct reaches the page only once it has a field here.
 */
#pragma once
// The descriptions the image, video and audio answers (media_answers.hpp) and the subtitle command's answer
// are written and typed for the pages from. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "media/media_answers.hpp"
#include "media/subtitle.hpp"
#include "media/subtitle_pipeline.hpp"

namespace velkor::media {

namespace media_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// Put::IfSet leaves the key out when the optional is empty, so one struct serves many tools
// without a row of nulls. end_sec is doubly optional to keep three cases apart: outer empty writes
// no key, outer set with an empty inner writes null, and a value writes the number. A cut from 5
// seconds to the end of the input thus carries start_sec 5 and end_sec null.
inline constexpr auto kOutputRec = record<MediaOutput>(
    "MediaOutput", "", field<Text>("output", &MediaOutput::output),
    field<Opt<Text>>("created_dir", &MediaOutput::created_dir, Presence::Option, Put::IfSet),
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

// Declared before kBatchRec, which takes it as a template argument. size_after is a plain field
// and is written for each item, even when it is 0.
inline constexpr auto kBatchItemRec = record<MediaBatchItem>(
    "MediaBatchItem", "", field<Text>("input", &MediaBatchItem::input),
    field<Text>("output", &MediaBatchItem::output),
    field<Opt<U32>>("width", &MediaBatchItem::width, Presence::Option, Put::IfSet),
    field<Opt<U32>>("height", &MediaBatchItem::height, Presence::Option, Put::IfSet),
    field<Opt<U64>>("saved_bytes", &MediaBatchItem::saved_bytes, Presence::Option, Put::IfSet),
    field<U64>("size_after", &MediaBatchItem::size_after));

// count is written as the struct holds it and is not derived from results, so whoever fills the
// batch keeps the two in step.
inline constexpr auto kBatchRec = record<MediaBatch>(
    "MediaBatch", "", field<Text>("output_dir", &MediaBatch::output_dir),
    field<Opt<Text>>("created_dir", &MediaBatch::created_dir, Presence::Option, Put::IfSet),
    field<Opt<Text>>("format", &MediaBatch::format, Presence::Option, Put::IfSet),
    field<U64>("count", &MediaBatch::count), field<List<Record<kBatchItemRec>>>("results", &MediaBatch::results));

// No field is optional, so the page can rely on all the keys being there.
inline constexpr auto kImageInfoRec = record<ImageInfo>(
    "ImageInfo", "", field<Text>("path", &ImageInfo::path), field<U32>("width", &ImageInfo::width),
    field<U32>("height", &ImageInfo::height), field<U64>("size_bytes", &ImageInfo::size_bytes),
    field<Text>("format", &ImageInfo::format));

// The optional fields here lack Put::IfSet: a fact the probe did not give is written as null and
// its key stays. Adding Put::IfSet would make the key vanish instead. Width and height are signed
// 64-bit, unlike the image records, to match the struct's members.
inline constexpr auto kVideoInfoRec = record<VideoInfo>(
    "VideoInfo", "", field<Text>("path", &VideoInfo::path),
    field<Opt<Text>>("duration_seconds", &VideoInfo::duration_seconds),
    field<Opt<Text>>("video_codec", &VideoInfo::video_codec),
    field<Opt<Text>>("audio_codec", &VideoInfo::audio_codec), field<Opt<I64>>("width", &VideoInfo::width),
    field<Opt<I64>>("height", &VideoInfo::height), field<U64>("size_bytes", &VideoInfo::size_bytes));

// created_dir is the one key that can be absent, when the command did not have to make the folder;
// a run with no frames still writes frames as 0.
inline constexpr auto kFramesRec = record<VideoFrames>(
    "VideoFrames", "", field<Text>("output_dir", &VideoFrames::output_dir),
    field<Opt<Text>>("created_dir", &VideoFrames::created_dir, Presence::Option, Put::IfSet),
    field<U64>("frames", &VideoFrames::frames),
    field<F64>("interval_secs", &VideoFrames::interval_secs));

// The record is named "SubtitleCue" although the struct is Cue, so a search for the page's name
// leads here and not to the struct.
inline constexpr auto kCueRec = record<Cue>("SubtitleCue", "", field<I64>("start_ms", &Cue::start_ms),
                                            field<I64>("end_ms", &Cue::end_ms), field<Text>("text", &Cue::text));

// title and duration_ms follow the rule of kVideoInfoRec: null when unknown, with the key kept.
// The record's name again differs from that of its struct.
inline constexpr auto kSubtitlesRec = record<VideoSubtitleResult>(
    "VideoSubtitles", "", field<Text>("source", &VideoSubtitleResult::source),
    field<Opt<Text>>("title", &VideoSubtitleResult::title),
    field<Opt<I64>>("duration_ms", &VideoSubtitleResult::duration_ms),
    field<List<Record<kCueRec>>>("cues", &VideoSubtitleResult::cues),
    field<Flag>("truncated", &VideoSubtitleResult::truncated));

}  // namespace media_fields

}  // namespace velkor::media
