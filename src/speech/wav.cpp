/*
 * Reads and writes WAV audio. WavStream sits on a ByteSource, either bytes in memory or an open
 * file: walk() runs once on creation, checks the headers and notes where the samples lie, and
 * next() then hands them out as mono float windows until an empty one marks the end. parse_wav
 * gathers those windows into one buffer, and read_wav does the same for a file it first loads
 * whole. encode_wav_pcm16 goes the other way and builds a mono 16-bit file in memory.
 */
#include "speech/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "speech/resample.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {

namespace {

// Little-endian, low byte first, as RIFF wants: 32036 (0x7D24) is stored as 24 7D 00 00. The bytes
// must already exist; nothing here grows `out`.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Builds the value from the highest byte down. The cast to unsigned char keeps a byte such as 0x80
// from being sign-extended where char is signed.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// NaN becomes silence, since converting it to an integer is undefined. Other values are held to
// -1..1 and scaled, and the fraction is cut: 0.5 gives 16383.5 and so 16383, and -1.0 gives
// -32767.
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
  // Counts what follows the first 8 bytes: the other 36 header bytes and the data. 16000 samples
  // make 32000 data bytes, so this is 32036 in a file of 32044.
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

// Where the bytes of a WAV come from: memory or an open file, read at an offset.
class WavStream::ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to out.size() bytes at `at` (fewer at the end); the system's error number on failure.
  virtual std::expected<std::size_t, int> read(std::uint64_t at, std::span<char> out) = 0;
};

namespace {

// Holds a view, not a copy, so the bytes must outlive the stream.
class MemorySource final : public WavStream::ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, int> read(std::uint64_t at, std::span<char> out) override {
    if (at >= bytes_.size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - at);
    std::memcpy(out.data(), bytes_.data() + at, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// Chunk headers are read through one block, so a file of many small chunks is not a read per chunk.
class FileSource final : public WavStream::ByteSource {
 public:
  FileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, int> read(std::uint64_t at, std::span<char> out) override {
    if (out.size() >= kBlock) return read_fully(at, out);
    // Refilled unless the block holds the whole range. The first 12-byte read at 0 fetches up to
    // 65536 bytes, so the chunk header at 12 then comes from memory.
    if (at < block_at_ || at + out.size() > block_at_ + block_.size()) {
      block_.resize(kBlock);
      auto got = read_fully(at, block_);
      if (!got) return got;
      // Cut to what was really read, so near the end of the file the count below comes out short
      // instead of including filler.
      block_.resize(*got);
      block_at_ = at;
    }
    const std::size_t n = std::min<std::uint64_t>(out.size(), block_at_ + block_.size() - at);
    std::memcpy(out.data(), block_.data() + (at - block_at_), n);
    return n;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  // pread may return less than asked, so it is repeated until the span is full or the file ends;
  // an interrupting signal only causes another try.
  std::expected<std::size_t, int> read_fully(std::uint64_t at, std::span<char> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno);
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t block_at_ = 0;
  std::vector<char> block_;
};

std::string read_failure(std::string_view label, int error) {
  return fmt::format("read {} failed: {}", label, std::error_code(error, std::generic_category()).message());
}

}  // namespace

std::expected<WavStream, std::string> WavStream::over(std::string_view bytes, std::string_view label) {
  WavStream out;
  out.source_ = std::make_unique<MemorySource>(bytes);
  out.label_ = std::string(label);
  if (auto walked = out.walk(); !walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<WavStream, std::string> WavStream::open(const std::filesystem::path& path) {
  const std::string label = sanitize_utf8(path.native());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(read_failure(label, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_failure(label, errno));
  // A directory opens read-only without an error and would fail only at the first read, so it is
  // turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(read_failure(label, EISDIR));
  WavStream out;
  out.source_ = std::make_unique<FileSource>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
  out.label_ = label;
  if (auto walked = out.walk(); !walked) return std::unexpected(std::move(walked.error()));
  return out;
}

WavStream::WavStream(WavStream&&) noexcept = default;
WavStream& WavStream::operator=(WavStream&&) noexcept = default;
WavStream::~WavStream() = default;

// Steps from chunk header to chunk header without reading the audio. The format is judged only
// after the loop, so the format and data chunks may come in either order.
std::expected<void, std::string> WavStream::walk() {
  ByteSource& src = *source_;
  const std::uint64_t size = src.size();
  std::array<char, 16> head{};
  // Each call overwrites `head`, so a returned view is good only until the next one; the loop
  // takes the chunk's kind and size out of the header before it reads the fields. `n` may be 16 at
  // most.
  const auto read_at = [&](std::uint64_t at, std::size_t n) -> std::expected<std::string_view, std::string> {
    auto got = src.read(at, std::span<char>(head.data(), n));
    if (!got) return std::unexpected(read_failure(label_, got.error()));
    return std::string_view(head.data(), *got);
  };
  auto riff = read_at(0, 12);
  if (!riff) return std::unexpected(std::move(riff.error()));
  // 44 bytes is the least that can hold both chunks: 12 for the RIFF header, 8 + 16 for the format
  // and 8 for the header of an empty data chunk.
  if (size < 44 || riff->size() < 12 || riff->substr(0, 4) != "RIFF" || riff->substr(8, 4) != "WAVE") {
    return std::unexpected(fmt::format("{} is not a RIFF/WAVE file", label_));
  }
  bool have_fmt = false;
  bool have_data = false;
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint64_t data_size = 0;
  // 64 bits wide, so adding a chunk size of up to 0xFFFFFFFF moves it past the end instead of
  // wrapping round to an earlier chunk.
  std::uint64_t at = 12;
  // The first test protects the second: with `at` past the end the unsigned difference would be
  // huge.
  while (at <= size && size - at >= 8) {
    auto header = read_at(at, 8);
    if (!header) return std::unexpected(std::move(header.error()));
    if (header->size() < 8) break;
    const bool is_fmt = header->substr(0, 4) == "fmt ";
    const bool is_data = header->substr(0, 4) == "data";
    const std::uint64_t chunk_size = get_u32(*header, 4);
    const std::uint64_t body = at + 8;
    // A writer that could not go back to fill in the sizes (ffmpeg or arecord into a pipe, a recording cut
    // off) leaves a data size of 0xFFFFFFFF or the one it meant to reach: the chunk is what the file holds.
    const std::uint64_t held = std::min<std::uint64_t>(chunk_size, size - body);
    if (is_fmt && held >= 16) {
      auto fields = read_at(body, 16);
      if (!fields) return std::unexpected(std::move(fields.error()));
      if (fields->size() == 16) {
        have_fmt = true;
        format = get_u16(*fields, 0);
        channels = get_u16(*fields, 2);
        rate_ = get_u32(*fields, 4);
        bits = get_u16(*fields, 14);
      }
    } else if (is_data) {
      have_data = true;
      data_at_ = body;
      data_size = held;
    }
    // A missing pad byte after an odd last chunk ends the walk like any short tail.
    at = body + chunk_size + chunk_size % 2;
  }
  if (!have_fmt) return std::unexpected(fmt::format("{}: missing fmt chunk", label_));
  if (!have_data) return std::unexpected(fmt::format("{}: missing data chunk", label_));
  // Format 1 is integer PCM, 3 is IEEE float. Past this check `bits` is 16 or 32, so the frame
  // count below never divides by zero.
  const bool pcm16 = format == 1 && bits == 16;
  float32_ = format == 3 && bits == 32;
  if (!pcm16 && !float32_) {
    return std::unexpected(fmt::format("{}: unsupported wav encoding (format={}, bits={}); need PCM16 or float32",
                                       label_, format, bits));
  }
  // Checked on the header, before anything the size of the audio (or of its resampled form) is made.
  if (!audio_rate_supported(rate_)) {
    return std::unexpected(fmt::format("{}: {}", label_, recognition_refusal(0, rate_)));
  }
  // A header that leaves the channel count 0 is read as one channel: every sample a frame.
  channels_ = channels == 0 ? 1 : channels;
  // A tail shorter than a frame is dropped: 32002 bytes of 16-bit stereo are 16001 samples and
  // 8000 frames.
  frames_ = data_size / (bits / 8) / channels_;
  return {};
}

std::expected<void, std::string> WavStream::next(std::vector<float>& out) {
  out.clear();
  const std::size_t frame_bytes = std::size_t{channels_} * (float32_ ? 4 : 2);
  // At least one frame, or a frame wider than the window would make every call return nothing.
  const std::uint64_t window = std::max<std::size_t>(1, kWavWindowBytes / frame_bytes);
  const std::uint64_t frames = std::min(window, frames_ - done_);
  if (frames == 0) return {};
  std::vector<char> bytes(static_cast<std::size_t>(frames) * frame_bytes);
  auto got = source_->read(data_at_ + done_ * frame_bytes, bytes);
  if (!got) return std::unexpected(read_failure(label_, got.error()));
  const std::size_t whole = *got / frame_bytes;
  // A short read means the file has shrunk since it was opened. The whole frames that came are
  // still returned, and done_ jumps to the end so the next call finishes.
  done_ = whole == frames ? done_ + whole : frames_;
  if (float32_) {
    std::vector<float> values(whole * channels_);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
    out = downmix_f32(values, channels_);
  } else {
    std::vector<std::int16_t> values(whole * channels_);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 2);  // little-endian host
    out = downmix_i16(values, channels_);
  }
  return {};
}

std::expected<WavData, std::string> parse_wav(std::string_view b, std::string_view label) {
  auto stream = WavStream::over(b, label);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // walk() checked the rate with a frame count of 0; here the real count is judged too, before
  // memory for the samples is reserved.
  if (const std::string refusal = recognition_refusal(stream->frames(), stream->sample_rate()); !refusal.empty()) {
    return std::unexpected(fmt::format("{}: {}", label, refusal));
  }
  WavData out;
  out.sample_rate = stream->sample_rate();
  out.samples.reserve(static_cast<std::size_t>(stream->frames()));
  std::vector<float> window;
  for (;;) {
    if (auto got = stream->next(window); !got) return std::unexpected(std::move(got.error()));
    if (window.empty()) break;
    out.samples.insert(out.samples.end(), window.begin(), window.end());
  }
  return out;
}

std::expected<WavData, std::string> read_wav(const std::filesystem::path& path) {
  const std::string label = sanitize_utf8(path.native());
  std::error_code size_error;
  // Judged before the file is read into memory; if the size cannot be had, the open below goes
  // ahead. The shift gives whole megabytes: 314572800 >> 20 is 300.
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
  // `bytes` lives until this returns, and by then the samples have been copied out, so the
  // stream's view stays good throughout.
  return parse_wav(bytes, label);
}

}  // namespace velkor::speech
