// What ffprobe prints about a media file, read for its duration, title, text subtitle stream and sound;
// and the subtitle result the video bridge hands the agent's tool, turned into timed lines. Nothing crashes,
// and the lines are valid UTF-8 whenever the text was.

#include "fuzz_check.hpp"
#include "media/subtitle_pipeline.hpp"
#include "tools/builtin/video_tool.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  if (auto facts = media::read_probe(text); facts && facts->duration_ms) {
    (void)facts->title;
  }
  const std::string lines = tools::video::format_tool_output(text);
  if (is_valid_utf8(text)) FUZZ_CHECK(is_valid_utf8(lines), "the tool's text is not UTF-8");
  return 0;
}
