// A WAV file as the file recognition command reads it: any bytes. Either a refusal with a message, or a
// positive rate and no more samples than the data chunk holds frames.

#include <string>

#include "fuzz_check.hpp"
#include "speech/resample.hpp"
#include "speech/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velkor::fuzz::as_text(data, size);
  auto wav = velkor::speech::parse_wav(bytes, "fuzz.wav");
  if (!wav) {
    FUZZ_CHECK(!wav.error().empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(wav->sample_rate > 0, "a rate of 0 accepted");
  FUZZ_CHECK(wav->samples.size() <= size / 2, "more samples than the file has bytes for");
  // What file recognition does next: the resampler must end on whatever rate the file states.
  std::vector<float> out;
  velkor::speech::Resampler resampler(wav->sample_rate);
  resampler.process(std::span<const float>(wav->samples).first(std::min<std::size_t>(wav->samples.size(), 4096)), out);
  return 0;
}
