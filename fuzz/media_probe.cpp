// What ffprobe prints about a media file, read for its duration, title, text subtitle stream and sound, and
// for the facts the video tools answer; and the subtitle result the video bridge hands the agent's tool,
// turned into timed lines. Nothing crashes, and the lines are valid UTF-8 whenever the text was.

#include "fuzz_check.hpp"
#include "media/media_fields.hpp"
#include "media/subtitle_pipeline.hpp"
#include "media/video_commands.hpp"
#include "tools/builtin/video_tool.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  if (auto facts = media::read_probe(text); facts && facts->duration_ms) {
    (void)facts->title;
  }
  if (auto info = media::read_video_probe(text, "in.mp4")) {
    (void)records::write_record<media::media_fields::kVideoInfoRec>(*info).dump();
  }
  const std::string lines = tools::video::format_tool_output(text);
  if (is_valid_utf8(text)) FUZZ_CHECK(is_valid_utf8(lines), "the tool's text is not UTF-8");
  return 0;
}
