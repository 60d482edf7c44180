// The audio a speech service answers, sniffed for its container before it is written under the output's
// extension: any bytes, an ID3 tag of any stated size; the answer is one of the five containers or none.

#include <string_view>

#include "cloud_media/voice_clone.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto container = velkor::cloud_media::sniff_audio_container(velkor::fuzz::as_text(data, size));
  if (container) {
    constexpr std::string_view kKnown[] = {"mp3", "wav", "flac", "ogg", "aac"};
    bool known = false;
    for (std::string_view k : kKnown) known = known || *container == k;
    FUZZ_CHECK(known, "an unknown container name");
  }
  return 0;
}
