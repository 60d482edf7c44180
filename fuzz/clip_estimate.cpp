// The header of a sound clip a tool or the user hands over, read for the clip's length in the token
// estimate: whatever the bytes, as a WAV or an MP3 clip (or as Base64 that does not decode), the reading
// ends with a figure of at least the note's, and a byte rate it reports is never 0.

#include <string>

#include "fuzz_check.hpp"
#include "session/clip_estimate.hpp"
#include "session/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::session;
  const std::string_view bytes = velkor::fuzz::as_text(data, size);
  for (const char* type : {"data:audio/wav;base64,", "data:audio/mpeg;base64,"}) {
    const std::string url = type + encode_base64(bytes);
    FUZZ_CHECK(clip_token_estimate(url) >= kClipNoteTokens, "a clip counted for less than its note");
    const auto rate = clip_bytes_per_second(url);
    FUZZ_CHECK(!rate || *rate > 0, "a byte rate of 0");
    // The same text taken as Base64 itself, most often not decodable.
    const std::string raw = type + std::string(bytes);
    FUZZ_CHECK(clip_token_estimate(raw) >= kClipNoteTokens, "a clip of bad Base64 counted for less than its note");
  }
  return 0;
}
