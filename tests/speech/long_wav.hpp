#pragma once
// A recording of hours that takes next to no disk: a 16 kHz mono PCM16 WAV file whose header counts
// `frames`, holding the `heard` samples at each of their offsets and a hole (read as silence) elsewhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "speech/wav.hpp"

namespace velkor::speech::testing {

// Samples at a frame offset of the recording.
using HeardAt = std::pair<std::uint64_t, std::vector<float>>;

inline std::filesystem::path long_wav(const std::filesystem::path& path, std::uint64_t frames,
                                      const std::vector<HeardAt>& heard = {}) {
  const auto header = encode_wav_pcm16({}, 16000);
  std::string head(header.begin(), header.end());
  const auto data = static_cast<std::uint32_t>(frames * 2);
  for (std::size_t i = 0; i < 4; ++i) {
    head[4 + i] = static_cast<char>((36 + data) >> (8 * i));
    head[40 + i] = static_cast<char>(data >> (8 * i));
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_TRUE(out.good()) << path;
  }
  std::filesystem::resize_file(path, head.size() + data);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, samples] : heard) {
    const auto bytes = encode_wav_pcm16(samples, 16000);
    out.seekp(static_cast<std::streamoff>(head.size() + at * 2));
    out.write(reinterpret_cast<const char*>(bytes.data() + head.size()),
              static_cast<std::streamsize>(bytes.size() - head.size()));
  }
  EXPECT_TRUE(out.good()) << path;
  return path;
}

}  // namespace velkor::speech::testing
