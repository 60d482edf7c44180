// Down-mix and the streaming resampler: exact outputs on small inputs and the position carried between
// chunks.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "speech/resample.hpp"

namespace velkor::speech {
namespace {

TEST(Downmix, AveragesCompleteFramesPerType) {
  // The fifth value has no partner in a two-channel frame and is dropped. Both signs are divided
  // by 32768, so -32768 becomes exactly -1 while 32767 stays just under 1.
  const std::vector<std::int16_t> i16 = {32767, -32768, 16384, 16384, 100};
  EXPECT_EQ(downmix_i16(i16, 2), (std::vector<float>{(32767.0F / 32768 + -1.0F) / 2, 0.5F}));
  // Unsigned samples have their zero at 32768, so 0 maps to -1.
  const std::vector<std::uint16_t> u16 = {0, 32768, 65535};
  EXPECT_EQ(downmix_u16(u16, 1), (std::vector<float>{-1.0F, 0.0F, 32767.0F / 32768}));
  const std::vector<float> f32 = {0.3F, 0.6F, 0.9F, -0.3F, -0.6F, -0.9F, 1.0F};
  EXPECT_EQ(downmix_f32(f32, 3), (std::vector<float>{(0.3F + 0.6F + 0.9F) / 3, (-0.3F - 0.6F - 0.9F) / 3}));
  // A channel count of 0 hands the samples back unchanged instead of dividing by it.
  EXPECT_EQ(downmix_f32(f32, 0), f32);
}

// Each value equals its index in the stream, so an output sample shows the input position it was
// read from; from continues the ramp in a later chunk.
std::vector<float> ramp(std::size_t n, float from = 0.0F) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Resampler, PassesSixteenKilohertzThrough) {
  const auto in = ramp(320);
  std::vector<float> whole;
  Resampler(16000).process(in, whole);
  Resampler pieces(16000);
  std::vector<float> out;
  // The process call appends to out, so ten pieces of 32 must add up to the same 320 samples.
  for (std::size_t at = 0; at < in.size(); at += 32) pieces.process(std::span<const float>(in).subspan(at, 32), out);
  EXPECT_EQ(whole, in);
  EXPECT_EQ(out, in);
}

TEST(Resampler, CarriesItsPositionAcrossChunks) {
  struct Case {
    std::uint32_t rate;
    std::size_t chunk;
    // Chunk length divided by the step rate / 16000: 480 / 3, 441 / 2.75625 and 100 / 2. Each
    // chunk holds a whole number of steps, so the count must not vary from chunk to chunk.
    std::size_t per_chunk;
  } cases[] = {{48000, 480, 160}, {44100, 441, 160}, {32000, 100, 50}};
  for (const Case& c : cases) {
    Resampler r(c.rate);
    float base = 0.0F;
    for (int k = 0; k < 50; ++k) {
      std::vector<float> out;
      r.process(ramp(c.chunk, base), out);
      ASSERT_EQ(out.size(), c.per_chunk) << c.rate << " chunk " << k;
      // Only here are values compared exactly: the step is 3, so each output falls on an input
      // sample. The 44100 Hz step has no exact binary form, hence the tolerance after the loop.
      if (c.rate == 48000) {
        for (std::size_t j = 0; j < out.size(); ++j) ASSERT_EQ(out[j], base + static_cast<float>(3 * j));
        EXPECT_EQ(r.pos(), 0.0);
      }
      base += static_cast<float>(c.chunk);
    }
    EXPECT_NEAR(r.pos(), 0.0, 1e-6) << c.rate;
  }
}

TEST(Resampler, HoldsTheLastSampleAndIgnoresEmptyInput) {
  Resampler r(8000);
  std::vector<float> out;
  r.process(std::vector<float>{0.0F, 1.0F}, out);
  // The step is 0.5, giving positions 0, 0.5, 1 and 1.5. The last has no following sample to
  // interpolate towards, so it repeats 1.0.
  EXPECT_EQ(out, (std::vector<float>{0.0F, 0.5F, 1.0F, 1.0F}));
  const double pos = r.pos();
  r.process({}, out);
  EXPECT_EQ(out.size(), 4U);
  EXPECT_EQ(r.pos(), pos);
  // A rate of 0 yields nothing instead of looping for ever.
  Resampler zero(0);
  zero.process(ramp(10), out);
  EXPECT_EQ(out.size(), 4U);
}

// What one recognition resamples is known from the header before anything is made: the length the
// resampler makes, and a refusal past two hours at 16 kHz.
TEST(Resampler, KnowsItsOutputLengthAndRefusesTooMuch) {
  for (const std::uint32_t rate : {8000U, 11025U, 16000U, 44100U, 48000U, 384000U}) {
    for (const std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{44101}}) {
      // A new resampler for each case, because the predicted length assumes a start at position 0.
      Resampler r(rate);
      std::vector<float> out;
      r.process(std::vector<float>(frames, 0.5F), out);
      EXPECT_EQ(resampled_length(frames, rate), out.size()) << rate << " Hz, " << frames << " frames";
    }
  }
  struct Case {
    std::size_t frames;
    std::uint32_t rate;
    const char* refusal;
  };
  // The limit applies to the resampled length, 16000 * 7200 samples, so 4000 * 7200 frames at 4000
  // Hz just fit and one more does not. Minutes are printed whole, which is why one frame too many
  // still reads 120. An empty refusal means accepted.
  const Case cases[] = {
      {std::size_t{16000} * 7200, 16000, ""},
      {std::size_t{16000} * 7200 + 1, 16000, "120 minutes of audio is more than the 120 minutes one recognition reads; split the file"},
      {std::size_t{4000} * 7200, 4000, ""},
      {std::size_t{4000} * 7200 + 1, 4000, "120 minutes of audio is more than the 120 minutes one recognition reads; split the file"},
      {std::size_t{48000} * 3 * 3600, 48000, "180 minutes of audio is more than the 120 minutes one recognition reads; split the file"},
      {10, 2, "invalid sample rate 2 (recordings are 4000 to 384000 Hz)"},
  };
  for (const auto& c : cases) EXPECT_EQ(recognition_refusal(c.frames, c.rate), c.refusal) << c.frames << " at " << c.rate;
}

}  // namespace
}  // namespace velkor::speech
