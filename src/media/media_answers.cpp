/*
 * Turns each media answer into JSON by handing it to the record writer with its description from
 * media_fields.hpp, so the keys, their order and the omission of unset values are decided there.
 */
#include "media/media_answers.hpp"

#include "media/media_fields.hpp"

namespace velkor::media {

void to_json(Json& j, const MediaOutput& answer) { j = records::write_record<media_fields::kOutputRec>(answer); }
void to_json(Json& j, const MediaBatch& answer) { j = records::write_record<media_fields::kBatchRec>(answer); }
void to_json(Json& j, const ImageInfo& answer) { j = records::write_record<media_fields::kImageInfoRec>(answer); }
void to_json(Json& j, const VideoInfo& answer) { j = records::write_record<media_fields::kVideoInfoRec>(answer); }
void to_json(Json& j, const VideoFrames& answer) { j = records::write_record<media_fields::kFramesRec>(answer); }

}  // namespace velkor::media
