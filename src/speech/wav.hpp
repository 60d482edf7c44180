#pragma once
// WAV files: the 16-bit mono writer the cloud upload uses, and a reader of 16-bit PCM and 32-bit float
// files (any channel count, down-mixed to mono) with its own chunk walker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::speech {

struct WavData {
  std::vector<float> samples;  // mono, one per frame
  std::uint32_t sample_rate = 0;
};

// The complete file: a 44-byte header, then one i16 per sample (clamped, scaled by 32767, NaN as 0).
std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate);

// Files larger than this are not read: two hours of 48 kHz stereo PCM16 fit (1.4 GB).
inline constexpr std::uintmax_t kMaxWavBytes = std::uintmax_t{2} << 30;

// The file's samples and rate. Refuses what is not RIFF/WAVE, lacks a fmt or data chunk, states a sample
// rate no recorder writes, holds more audio than one recognition reads, or holds another encoding. A
// channel count of 0 reads as mono. A chunk whose size runs past the end of the file holds what the file
// has. `label` names the file in the messages.
std::expected<WavData, std::string> parse_wav(std::string_view bytes, std::string_view label);
std::expected<WavData, std::string> read_wav(const std::filesystem::path& path);

// The most of a file's data one window of a WavStream holds (at least one frame).
inline constexpr std::size_t kWavWindowBytes = std::size_t{1} << 20;

// The audio of a WAV file a window at a time, so a recording of hours is never held whole. Opening walks
// the chunks and checks the encoding and rate as parse_wav does; the length is not limited.
class WavStream {
 public:
  static std::expected<WavStream, std::string> open(const std::filesystem::path& path);
  // Over bytes in memory, which must outlive the stream.
  static std::expected<WavStream, std::string> over(std::string_view bytes, std::string_view label);
  WavStream(WavStream&&) noexcept;
  WavStream& operator=(WavStream&&) noexcept;
  ~WavStream();

  std::uint32_t sample_rate() const { return rate_; }
  // The mono samples the data chunk holds.
  std::uint64_t frames() const { return frames_; }
  // Replaces `out` by the next mono samples (at most kWavWindowBytes of data); empty at the end. A file
  // that shrank since it was opened ends where its data now ends.
  std::expected<void, std::string> next(std::vector<float>& out);

  class ByteSource;

 private:
  WavStream() = default;
  std::expected<void, std::string> walk();
  std::unique_ptr<ByteSource> source_;
  std::string label_;
  std::uint64_t data_at_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t done_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 1;
  bool float32_ = false;
};

}  // namespace velkor::speech
