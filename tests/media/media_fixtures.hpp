#pragma once
// Fixtures of the media tests: real media made by ffmpeg, a runner that records argument vectors, and
// small helpers over the real programs.

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "media/media_programs.hpp"
#include "media/subtitle.hpp"

namespace velkor::media {
inline void PrintTo(const Cue& cue, std::ostream* os) { *os << "{" << cue.start_ms << ", " << cue.end_ms << ", \"" << cue.text << "\"}"; }
}  // namespace velkor::media

namespace velkor::testing {

// Runs a program to its end (bounded) and answers its standard output; fails the test when it fails.
std::string run_ok(const std::string& program, const std::vector<std::string>& args);

// The whole file as bytes (empty when it cannot be read).
std::string read_all(const std::filesystem::path& path);

// ffmpeg with "-v error -y" and the arguments, making `output`.
void make_media(const std::vector<std::string>& inputs_and_options, const std::filesystem::path& output);

// Records every call and answers each with `answer` (a fixed output, or a failure).
struct RecordingRunner {
  std::mutex mutex;
  std::vector<media::ProgramCall> calls;
  media::ProgramResult answer = media::ProgramOutput{};
  media::ProgramRunner runner();
};

}  // namespace velkor::testing
