// A WAV file as the file recognition command reads it: any bytes. Either a refusal with a message, or a
// positive rate and no more samples than the data chunk holds frames; read a window at a time, the same
// samples.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "speech/resample.hpp"
#include "speech/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velkor::fuzz::as_text(data, size);
  auto wav = velkor::speech::parse_wav(bytes, "fuzz.wav");
  auto stream = velkor::speech::WavStream::over(bytes, "fuzz.wav");
  if (!wav) {
    FUZZ_CHECK(!wav.error().empty(), "a refusal without a message");
    FUZZ_CHECK(stream || stream.error() == wav.error(), "the streaming reader refuses otherwise");
    return 0;
  }
  FUZZ_CHECK(stream.has_value(), "the streaming reader refuses what the whole-file reader reads");
  std::vector<float> joined;
  for (std::vector<float> window;;) {
    FUZZ_CHECK(stream->next(window).has_value(), "a window of bytes in memory could not be read");
    if (window.empty()) break;
    joined.insert(joined.end(), window.begin(), window.end());
  }
  FUZZ_CHECK(joined.size() == wav->samples.size() &&
                 (joined.empty() || std::memcmp(joined.data(), wav->samples.data(), joined.size() * sizeof(float)) == 0),
             "the windows differ from the whole file");
  FUZZ_CHECK(wav->sample_rate > 0, "a rate of 0 accepted");
  FUZZ_CHECK(wav->samples.size() <= size / 2, "more samples than the file has bytes for");
  // What file recognition does next: the resampler must end on whatever rate the file states.
  std::vector<float> out;
  velkor::speech::Resampler resampler(wav->sample_rate);
  resampler.process(std::span<const float>(wav->samples).first(std::min<std::size_t>(wav->samples.size(), 4096)), out);
  return 0;
}
