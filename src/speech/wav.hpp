#pragma once
// WAV files: the 16-bit mono writer the cloud upload uses, and a reader of 16-bit PCM and 32-bit float
// files (any channel count, down-mixed to mono) with its own chunk walker.

#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace velkor::speech
