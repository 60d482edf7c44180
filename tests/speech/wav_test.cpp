// The WAV writer's exact bytes, the reader's chunk walk and refusals on small crafted files, and the
// reader on real speech (espeak-ng, converted by sox) checked against what soxi and sox stat measure.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "speech/resample.hpp"
#include "speech/wav.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::speech {
namespace {

// Shifting instead of copying memory gives the file's byte order on any host: 0x01020304 becomes
// 04 03 02 01.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// `size` lets a test write a length that disagrees with the body. No pad byte is added after an
// odd body, so a case that needs one appends it itself.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = std::nullopt) {
  return std::string(id) + le32(size.value_or(static_cast<std::uint32_t>(body.size()))) + std::string(body);
}
// The 16 bytes of a plain fmt chunk. Byte rate and frame size are derived: 16000 Hz mono at 16
// bits gives 32000 and 2. With 0 channels both come out as 0.
std::string fmt_body(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}
// The RIFF size leaves out its own 8 bytes of tag and length but counts "WAVE", hence the 4.
std::string riff(std::string_view chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks); }
// The cast to unsigned keeps the two's complement bits, so -1 is written as FF FF.
std::string pcm16(std::initializer_list<std::int16_t> v) {
  std::string s;
  for (std::int16_t x : v) s += le16(static_cast<std::uint16_t>(x));
  return s;
}

// Copies the bits of each float instead of converting its value, as a float32 file stores them.
std::string f32(std::initializer_list<float> v) {
  std::string s;
  for (float x : v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &x, 4);
    s += le32(bits);
  }
  return s;
}

// Samples are clamped to -1..1, scaled by 32767 and cut towards zero: 0.5 gives 16383.5 and is
// written as 16383. The lowest value is therefore -32767, not -32768, and NaN becomes silence.
TEST(WavEncode, WritesTheHeaderAndClampedSamples) {
  const std::vector<float> in = {0.0F, 1.5F, -1.5F, 0.5F, -0.5F, std::nanf("")};
  const auto out = encode_wav_pcm16(in, 16000);
  ASSERT_EQ(out.size(), 44U + 12U);
  const std::string bytes(out.begin(), out.end());
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The whole file is 44 + 12 = 56 bytes, and the RIFF size is that less 8.
  EXPECT_EQ(bytes.substr(4, 4), le32(36 + 12));
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(16, 20), le32(16) + fmt_body(1, 1, 16000, 16));
  EXPECT_EQ(bytes.substr(36, 8), "data" + le32(12));
  EXPECT_EQ(bytes.substr(44), pcm16({0, 32767, -32767, 16383, -16383, 0}));
  // Without samples the result is still a complete header.
  EXPECT_EQ(encode_wav_pcm16({}, 8000).size(), 44U);
}

TEST(WavEncode, ReadsBackWhatItWrote) {
  const std::vector<float> in = {0.25F, -0.75F, 0.0F};
  const auto bytes = encode_wav_pcm16(in, 22050);
  auto wav = parse_wav(std::string(bytes.begin(), bytes.end()), "mem");
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->sample_rate, 22050U);
  ASSERT_EQ(wav->samples.size(), 3U);
  // Writing scales by 32767 and reading divides by 32768, so a value can come back one step
  // smaller: 0.25 is written as 8191, where 8192 would be exact. The tolerance is just that one
  // step.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(wav->samples[i], in[i], 1.0 / 32768);
}

// The reader goes through all chunks before it decodes, so fmt may follow data, and the last data
// chunk counts. Bytes that don't fill a whole frame are dropped: three 16-bit samples in stereo
// give one frame.
TEST(WavRead, WalksChunksInAnyOrder) {
  // Stereo, so in the cases that use it two samples make one output value: 1000 and 3000 average
  // to 2000. The pair of -32768 must give exactly -1.0, which a sum kept in 16 bits would not.
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 2, 8000, 16));
  struct Case {
    const char* name;
    std::string file;
    std::vector<float> samples;
  } cases[] = {
      {"empty data", riff(fmt16 + chunk("data", "")), {}},
      {"stereo average", riff(fmt16 + chunk("data", pcm16({1000, 3000, -32768, -32768}))), {2000.0F / 32768, -1.0F}},
      {"stereo drops a lone sample", riff(fmt16 + chunk("data", pcm16({100, 300, 7}))), {200.0F / 32768}},
      {"LIST skipped", riff(fmt16 + chunk("LIST", "INFOabcd") + chunk("data", pcm16({8, 8}))), {8.0F / 32768}},
      {"odd chunk padded", riff(chunk("junk", "abc") + std::string(1, '\0') + fmt16 + chunk("data", pcm16({4, 4}))), {4.0F / 32768}},
      {"data before fmt", riff(chunk("data", pcm16({16, 16})) + fmt16), {16.0F / 32768}},
      {"later data wins", riff(fmt16 + chunk("data", pcm16({1, 1})) + chunk("data", pcm16({2, 2}))), {2.0F / 32768}},
      {"short tail ignored", riff(fmt16 + chunk("data", pcm16({2, 2})) + "abc"), {2.0F / 32768}},
      // A writer into a pipe cannot go back to fill in the size: the data is what the file holds.
      {"data size unknown", riff(fmt16 + chunk("data", pcm16({6, 6, 10, 10}), 0xFFFFFFFFU)), {6.0F / 32768, 10.0F / 32768}},
      {"data cut short", riff(fmt16 + chunk("data", pcm16({6, 6, 10}), 400)), {6.0F / 32768}},
      // A channel count of 0 reads as one channel: every sample is a frame, none averaged or dropped.
      {"channels 0, PCM16", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16)) + chunk("data", pcm16({100, -300, 7}))),
       {100.0F / 32768, -300.0F / 32768, 7.0F / 32768}},
      {"channels 0, float32", riff(chunk("fmt ", fmt_body(3, 0, 8000, 32)) + chunk("data", f32({0.5F, -0.25F}) + "ab")),
       {0.5F, -0.25F}},
  };
  for (const Case& c : cases) {
    auto wav = parse_wav(c.file, "f.wav");
    ASSERT_TRUE(wav) << c.name << ": " << wav.error();
    EXPECT_EQ(wav->sample_rate, 8000U) << c.name;
    // Exact comparison of floats is fine here, since the expected values are small integers
    // divided by a power of two or floats taken over as they are.
    EXPECT_EQ(wav->samples, c.samples) << c.name;
  }
}

// The smallest file accepted is 44 bytes, a header with empty data; the first case cuts that very
// file to 43. The rate limits are tried one step outside, at 3999 and 384001.
TEST(WavRead, RefusesWhatItCannotRead) {
  // Two samples are enough for a refusal. The cases that lack a chunk carry a LIST or a second
  // data chunk as well, to stay at 44 bytes or more; a shorter file would be refused as not RIFF
  // before its chunks were looked at.
  const std::string data = chunk("data", pcm16({1, 2}));
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  } cases[] = {
      {"43 bytes", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("data", "")).substr(0, 43),
       "f.wav is not a RIFF/WAVE file"},
      {"not RIFF", "RIFX" + riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + data).substr(4),
       "f.wav is not a RIFF/WAVE file"},
      {"no fmt", riff(data + chunk("LIST", std::string(20, 'x'))), "f.wav: missing fmt chunk"},
      {"short fmt", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16).substr(0, 14)) + data + data), "f.wav: missing fmt chunk"},
      {"no data", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("LIST", "abcdefgh")), "f.wav: missing data chunk"},
      {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + data),
       "f.wav: unsupported wav encoding (format=1, bits=8); need PCM16 or float32"},
      {"extensible", riff(chunk("fmt ", fmt_body(65534, 1, 8000, 16)) + data),
       "f.wav: unsupported wav encoding (format=65534, bits=16); need PCM16 or float32"},
      // A rate of 0 would stall the resampler: refused. Nor is a rate no recorder writes: 1 Hz made a 64 KB
      // file resample into gigabytes.
      {"rate 0", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + data),
       "f.wav: invalid sample rate 0 (recordings are 4000 to 384000 Hz)"},
      {"rate 1", riff(chunk("fmt ", fmt_body(3, 1, 1, 32)) + data),
       "f.wav: invalid sample rate 1 (recordings are 4000 to 384000 Hz)"},
      {"rate below the lowest", riff(chunk("fmt ", fmt_body(1, 1, 3999, 16)) + data),
       "f.wav: invalid sample rate 3999 (recordings are 4000 to 384000 Hz)"},
      {"rate above the highest", riff(chunk("fmt ", fmt_body(1, 1, 384001, 16)) + data),
       "f.wav: invalid sample rate 384001 (recordings are 4000 to 384000 Hz)"},
      // A chunk that claims the rest of the file holds it: what follows is inside it, not a chunk.
      {"chunk past the end", riff(chunk("LIST", "ab", 400) + chunk("fmt ", fmt_body(1, 1, 8000, 16)) + data),
       "f.wav: missing fmt chunk"},
  };
  for (const Case& c : cases) {
    auto wav = parse_wav(c.file, "f.wav");
    ASSERT_FALSE(wav) << c.name;
    // The whole message is compared. The name in it is the second argument of parse_wav, which
    // serves as a label only, since the bytes come from memory.
    EXPECT_EQ(wav.error(), c.error) << c.name;
  }
}

// A long recording is read from its file a window at a time: the windows join into the file's samples
// (as the whole-file reader gives them too), none holds more than its share of the data, and the chunks before the data (here a block
// of metadata larger than the reader's header block) are walked as in memory.
TEST(WavStreamRead, ReadsAFileInWindowsThatJoinIntoTheWholeFile) {
  velkor::testing::TempDir dir;
  // Sizes are chosen so that each file needs several windows. Three channels make a frame of 6
  // bytes, which checks that windows break between frames and not inside one.
  struct Case {
    const char* name;
    std::uint16_t format;
    std::uint16_t channels;
    std::uint16_t bits;
    std::size_t frames;
  } cases[] = {
      {"PCM16 stereo", 1, 2, 16, 700'001},
      {"float32 mono", 3, 1, 32, 600'000},
      {"PCM16, 3 channels", 1, 3, 16, 200'000},
  };
  for (const Case& c : cases) {
    const std::size_t frame_bytes = std::size_t{c.channels} * c.bits / 8;
    // The extra byte belongs to no frame, so neither reader may turn it into a sample or count it
    // in frames().
    std::string data(c.frames * frame_bytes + 1, '\0');  // and a lone trailing byte
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      // The values change with their position, so a window lost, repeated or shifted shows in the
      // comparison. Float data starts at the bits of 0.25 and varies only the low mantissa bits,
      // so no value is a NaN, which would not equal itself.
      const std::uint32_t v = c.format == 3 ? 0x3E800000U + static_cast<std::uint32_t>(i % 4093)
                                            : static_cast<std::uint32_t>(i * 2654435761U);
      std::memcpy(&data[i], &v, 4);
    }
    const std::string file = riff(chunk("LIST", std::string(100'000, 'm')) +
                                  chunk("fmt ", fmt_body(c.format, c.channels, 8000, c.bits)) + chunk("data", data));
    const auto path = dir.write(std::string(c.name) + ".wav", file);
    std::vector<float> expected;
    // The expected samples come straight from the raw bytes through the downmix functions, without
    // either reader, so a mistake shared by both readers would still show. The copy counts whole
    // frames only and leaves out the lone byte.
    if (c.format == 3) {
      std::vector<float> values(c.frames * c.channels);
      std::memcpy(values.data(), data.data(), values.size() * 4);
      expected = downmix_f32(values, c.channels);
    } else {
      std::vector<std::int16_t> values(c.frames * c.channels);
      std::memcpy(values.data(), data.data(), values.size() * 2);
      expected = downmix_i16(values, c.channels);
    }
    auto whole = parse_wav(file, "f.wav");
    ASSERT_TRUE(whole) << c.name << ": " << whole.error();
    EXPECT_TRUE(whole->samples == expected) << c.name;
    auto stream = WavStream::open(path);
    ASSERT_TRUE(stream) << c.name << ": " << stream.error();
    EXPECT_EQ(stream->sample_rate(), 8000U) << c.name;
    // Frames, not samples: the stereo file holds 1,400,002 samples and reports 700,001.
    EXPECT_EQ(stream->frames(), c.frames) << c.name;
    std::vector<float> joined;
    std::vector<float> window;
    std::size_t windows = 0;
    // next() reports a read failure through its result and the end of the data through an empty
    // window, so the two have to be checked separately and in this order.
    for (;;) {
      ASSERT_TRUE(stream->next(window)) << c.name;
      if (window.empty()) break;
      ++windows;
      // A window is already mixed down to one value per frame, so its size is multiplied by the
      // frame's bytes to get what was read from the file.
      EXPECT_LE(window.size() * frame_bytes, kWavWindowBytes) << c.name;
      joined.insert(joined.end(), window.begin(), window.end());
    }
    // With a single window, the joining would not have been tested at all.
    EXPECT_GT(windows, 1U) << c.name;
    EXPECT_TRUE(joined == expected) << c.name << ": " << joined.size() << " of " << expected.size();
  }
}

// The refusals of a file opened for streaming are the whole-file reader's, except for its length.
TEST(WavStreamRead, RefusesAsTheWholeFileReaderDoes) {
  velkor::testing::TempDir dir;
  const std::string data = chunk("data", pcm16({1, 2}));
  // Each "{}" stands for the path, which is known only once the file is written. It's filled in
  // below with fmt::runtime, as the format is not a compile-time constant.
  const std::pair<std::string, std::string> cases[] = {
      {"RIFX" + riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + data).substr(4), "{} is not a RIFF/WAVE file"},
      {riff(data + chunk("LIST", std::string(20, 'x'))), "{}: missing fmt chunk"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("LIST", "abcdefgh")), "{}: missing data chunk"},
      {riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + data),
       "{}: unsupported wav encoding (format=1, bits=8); need PCM16 or float32"},
      {riff(chunk("fmt ", fmt_body(1, 1, 1, 16)) + data), "{}: invalid sample rate 1 (recordings are 4000 to 384000 Hz)"},
  };
  for (const auto& [file, error] : cases) {
    const auto path = dir.write("bad.wav", file);
    auto stream = WavStream::open(path);
    ASSERT_FALSE(stream) << error;
    EXPECT_EQ(stream.error(), fmt::format(fmt::runtime(error), path.string()));
  }
  // A missing file and a directory fail for different system reasons, so only the start of the
  // message is compared; rfind with position 0 matches there and nowhere else.
  for (const auto& unreadable : {dir / "absent.wav", dir.path()}) {
    auto stream = WavStream::open(unreadable);
    ASSERT_FALSE(stream) << unreadable;
    EXPECT_EQ(stream.error().rfind("read " + unreadable.string() + " failed: ", 0), 0U) << stream.error();
  }
  // Two and a half hours of 16 kHz mono, more than one buffer of samples may hold, is no refusal.
  const std::uint32_t hours = 16000 * 2 * 9000;
  // The data chunk claims its full length while its body is still empty. The RIFF size stays at
  // 36, the header's own content, so the reader must not take it as the end of the file.
  auto header = riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", "", hours));
  const auto long_file = dir.write("long.wav", header);
  // Growing the file fills it with zeros, which are silent samples, without the test holding 288
  // MB in memory.
  std::filesystem::resize_file(long_file, header.size() + hours);
  auto stream = WavStream::open(long_file);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->frames(), std::uint64_t{16000} * 9000);
}

// The message carries the path and the system's own reason, in the same form that file recognition
// passes on to its caller.
TEST(WavRead, NamesAFileItCannotRead) {
  velkor::testing::TempDir dir;
  auto wav = read_wav(dir / "absent.wav");
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error(), "read " + (dir / "absent.wav").string() + " failed: No such file or directory");
}

// ---- real audio ----

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto out = run_capture(program, args, std::chrono::seconds(60));
  if (!out) {
    ADD_FAILURE() << program << ": " << out.error().to_string();
    return {};
  }
  EXPECT_TRUE(out->status.success()) << program << " failed: " << out->err;
  return out->out + out->err;
}

// A number from `sox <file> -n stat` ("RMS     amplitude:     0.123").
double stat_value(const std::string& stat, const std::string& label) {
  const auto at = stat.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << label << " in " << stat;
    return 0;
  }
  return std::stod(stat.substr(stat.find(':', at) + 1));
}

// Root mean square, the measure sox prints as RMS amplitude. Summed in double so that long
// recordings don't lose small terms; an empty vector gives 0 instead of dividing by zero.
double rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// The sentence is spoken once for the whole suite, and each test converts that one file to what it
// needs. The results share a folder, so the names given to convert() must differ unless
// overwriting is meant.
class RealSpeech : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new velkor::testing::TempDir();
    run("espeak-ng", {"-w", (*dir_ / "speech.wav").string(), "speech input turns spoken words into text"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // The utterance as sox writes it: `args` are the output's format options.
  static std::filesystem::path convert(const std::string& name, const std::vector<std::string>& args) {
    // The order matters to sox: options placed between the input and the output describe the
    // output.
    std::vector<std::string> all = {(*dir_ / "speech.wav").string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back((*dir_ / name).string());
    run("sox", all);
    return *dir_ / name;
  }
  // A pointer, so that the folder is made when the suite starts and removed when it ends, not
  // during the program's static initialisation and exit.
  static velkor::testing::TempDir* dir_;
};
velkor::testing::TempDir* RealSpeech::dir_ = nullptr;

TEST_F(RealSpeech, ReadsEverySupportedEncodingAtItsLengthAndLevel) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t rate;
  } cases[] = {
      {"s16-8k-mono.wav", {"-b", "16", "-e", "signed-integer", "-r", "8000", "-c", "1"}, 8000},
      {"s16-16k-mono.wav", {"-b", "16", "-e", "signed-integer", "-r", "16000", "-c", "1"}, 16000},
      {"s16-44k-stereo.wav", {"-b", "16", "-e", "signed-integer", "-r", "44100", "-c", "2"}, 44100},
      {"f32-48k-stereo.wav", {"-b", "32", "-e", "floating-point", "-r", "48000", "-c", "2"}, 48000},
      {"f32-22k-mono.wav", {"-b", "32", "-e", "floating-point", "-r", "22050", "-c", "1"}, 22050},
  };
  for (const Case& c : cases) {
    const auto path = convert(c.name, c.args);
    auto wav = read_wav(path);
    ASSERT_TRUE(wav) << c.name << ": " << wav.error();
    EXPECT_EQ(wav->sample_rate, c.rate) << c.name;
    // soxi -s prints samples per channel, which is what the reader returns after mixing down. It
    // ends its answer with a newline, hence the one added here.
    EXPECT_EQ(std::to_string(wav->samples.size()) + "\n", run("soxi", {"-s", path.string()})) << c.name;
    // sox stat mixes the channels down the same way (their average).
    const std::string stat = run("sox", {path.string(), "-n", "stat"});
    EXPECT_NEAR(rms(wav->samples), stat_value(stat, "RMS     amplitude"), 2e-4) << c.name;
  }
}

TEST_F(RealSpeech, RefusesEightAndTwentyFourBitFiles) {
  for (const auto& [name, bits] : {std::pair{"u8.wav", "8"}, std::pair{"s24.wav", "24"}}) {
    const auto path = convert(name, {"-b", bits, "-r", "16000"});
    auto wav = read_wav(path);
    ASSERT_FALSE(wav) << name;
    // Only the end of the message is compared. The format number is left out, since sox chooses
    // that one, not the test.
    EXPECT_NE(wav.error().find(std::string("bits=") + bits + "); need PCM16 or float32"), std::string::npos) << wav.error();
  }
}

// The level may differ by a tenth and the length by two samples, because sox and the resampler use
// different filters. The reference is made from the original speech, not from the converted input.
TEST_F(RealSpeech, ResamplesToTheLengthAndLevelSoxGets) {
  for (const std::uint32_t rate : {8000U, 22050U, 44100U, 48000U}) {
    const auto path = convert("in-" + std::to_string(rate) + ".wav",
                              {"-b", "32", "-e", "floating-point", "-r", std::to_string(rate), "-c", "2"});
    auto wav = read_wav(path);
    ASSERT_TRUE(wav) << wav.error();
    // One resampler serves the whole file: it keeps its position between calls and appends to out,
    // so the chunk borders must not show in the length.
    Resampler resampler(wav->sample_rate);
    std::vector<float> out;
    // In device-sized chunks, as the microphone delivers them.
    for (std::size_t at = 0; at < wav->samples.size(); at += 441) {
      // The last chunk is whatever is left; without the min, subspan would reach past the end of
      // the samples.
      resampler.process(std::span<const float>(wav->samples).subspan(at, std::min<std::size_t>(441, wav->samples.size() - at)), out);
    }
    const auto reference = convert("out-" + std::to_string(rate) + ".wav", {"-r", "16000", "-c", "1"});
    const auto expected = std::stoull(run("soxi", {"-s", reference.string()}));
    EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected), 2.0) << rate;
    const double sox_rms = stat_value(run("sox", {reference.string(), "-n", "stat"}), "RMS     amplitude");
    EXPECT_NEAR(rms(out), sox_rms, sox_rms * 0.1) << rate;
  }
}

}  // namespace
}  // namespace velkor::speech
