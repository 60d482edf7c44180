#include "speech/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "speech/resample.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::int16_t to_i16(float s) {
  if (std::isnan(s)) return 0;
  const float clamped = std::fmin(std::fmax(s, -1.0F), 1.0F) * 32767.0F;
  return static_cast<std::int16_t>(std::fmin(std::fmax(clamped, -32768.0F), 32767.0F));
}

}  // namespace

std::vector<std::uint8_t> encode_wav_pcm16(std::span<const float> samples, std::uint32_t sample_rate) {
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> out(44 + samples.size() * 2);
  std::memcpy(out.data(), "RIFF", 4);
  put_u32(out, 4, 36 + data_len);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);
  put_u16(out, 22, 1);
  put_u32(out, 24, sample_rate);
  put_u32(out, 28, sample_rate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put_u32(out, 40, data_len);
  std::size_t at = 44;
  for (float s : samples) {
    put_u16(out, at, static_cast<std::uint16_t>(to_i16(s)));
    at += 2;
  }
  return out;
}

std::expected<WavData, std::string> parse_wav(std::string_view b, std::string_view label) {
  if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return std::unexpected(fmt::format("{} is not a RIFF/WAVE file", label));
  }
  bool have_fmt = false;
  bool have_data = false;
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::string_view data;
  std::size_t at = 12;
  while (at <= b.size() && b.size() - at >= 8) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = get_u32(b, at + 4);
    const std::size_t body = at + 8;
    // A writer that could not go back to fill in the sizes (ffmpeg or arecord into a pipe, a recording cut
    // off) leaves a data size of 0xFFFFFFFF or the one it meant to reach: the chunk is what the file holds.
    const std::string_view chunk = b.substr(body, static_cast<std::size_t>(std::min<std::uint64_t>(size, b.size() - body)));
    if (id == "fmt " && chunk.size() >= 16) {
      have_fmt = true;
      format = get_u16(chunk, 0);
      channels = get_u16(chunk, 2);
      rate = get_u32(chunk, 4);
      bits = get_u16(chunk, 14);
    } else if (id == "data") {
      have_data = true;
      data = chunk;
    }
    // A missing pad byte after an odd last chunk ends the walk like any short tail.
    at = body + static_cast<std::size_t>(size) + static_cast<std::size_t>(size % 2);
  }
  if (!have_fmt) return std::unexpected(fmt::format("{}: missing fmt chunk", label));
  if (!have_data) return std::unexpected(fmt::format("{}: missing data chunk", label));
  // A header that leaves the channel count 0 is read as one channel: every sample a frame.
  if (channels == 0) channels = 1;
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (pcm16 || float32) {
    // Checked on the header, before anything the size of the audio (or of its resampled form) is made.
    const std::size_t frames = data.size() / (bits / 8) / channels;
    if (const std::string refusal = recognition_refusal(frames, rate); !refusal.empty()) {
      return std::unexpected(fmt::format("{}: {}", label, refusal));
    }
  }
  WavData out;
  out.sample_rate = rate;
  if (pcm16) {
    std::vector<std::int16_t> values(data.size() / 2);
    if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * 2);  // little-endian host
    out.samples = downmix_i16(values, channels);
  } else if (float32) {
    std::vector<float> values(data.size() / 4);
    if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * 4);
    out.samples = downmix_f32(values, channels);
  } else {
    return std::unexpected(fmt::format("{}: unsupported wav encoding (format={}, bits={}); need PCM16 or float32",
                                       label, format, bits));
  }
  return out;
}

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
  const std::string label = sanitize_utf8(path.native());
  std::error_code size_error;
  if (const auto size = std::filesystem::file_size(path, size_error); !size_error && size > kMaxWavBytes) {
    return std::unexpected(fmt::format("{}: a file of {} MB is larger than the {} MB one recognition reads; split it",
                                       label, size >> 20, kMaxWavBytes >> 20));
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    std::error_code ec(errno, std::generic_category());
    return std::unexpected(fmt::format("read {} failed: {}", label, ec.message()));
  }
  return parse_wav(bytes, label);
}

}  // namespace velkor::speech
