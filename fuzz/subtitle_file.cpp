// SubRip and WebVTT files as ffmpeg exports them and platforms publish them: the cues come out sorted,
// each with an end not before its start and one line of trimmed, non-empty text; valid UTF-8 in gives valid
// UTF-8 out; nothing crashes.

#include "fuzz_check.hpp"
#include "media/subtitle.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  (void)media::parse_ts(text.substr(0, 64));
  const auto cues = media::parse_subtitles(text);
  const bool utf8_in = is_valid_utf8(text);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& cue = cues[i];
    FUZZ_CHECK(cue.end_ms >= cue.start_ms, "a cue ends before it starts");
    FUZZ_CHECK(!cue.text.empty(), "a cue has no text");
    FUZZ_CHECK(cue.text.find('\n') == std::string::npos, "a cue keeps a line break");
    FUZZ_CHECK(cue.text.front() != ' ' && cue.text.back() != ' ', "a cue's text is not trimmed");
    if (i > 0) FUZZ_CHECK(cues[i - 1].start_ms <= cue.start_ms, "the cues are not sorted");
    if (utf8_in) FUZZ_CHECK(is_valid_utf8(cue.text), "valid UTF-8 in gave invalid UTF-8 out");
  }
  return 0;
}
