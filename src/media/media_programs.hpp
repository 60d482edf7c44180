#pragma once
// The outside programs all video work goes through: ffmpeg, ffprobe and yt-dlp. They are found in the
// VELKOR_TOOLS_DIR override, on PATH or in the program's tools folder, and run with an argument vector (no
// shell), both pipes drained together, the whole process group killed when the caller stops.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::media {

enum class MediaTool : std::uint8_t { YtDlp, Ffmpeg, Ffprobe };

std::string_view program_name(MediaTool tool);

// The program's tools folder (`velkor/tools` in the per-user data directory, or `Velkor/tools` where older
// versions made it); never created here.
[[nodiscard]] std::expected<std::filesystem::path, std::string> tools_dir();

// The program to start: a file path, or the bare name when it answered its version probe on PATH. Nothing
// is cached; every call looks again.
[[nodiscard]] std::expected<std::string, std::string> ensure(MediaTool tool);

struct FfmpegSuite {
  std::string ffmpeg;
  std::string ffprobe;
};
// ffmpeg, then ffprobe; the first missing one's message.
[[nodiscard]] std::expected<FfmpegSuite, std::string> ensure_ffmpeg_suite();

// One prepared run: the program, its arguments one by one, and the step's name for error texts.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
  std::string label;
  bool operator==(const ProgramCall&) const = default;
};

struct ProgramOutput {
  std::string out;
  std::string err;
};

using ProgramResult = std::expected<ProgramOutput, std::string>;
// Runs a call to its end (or until `stop`); the media code takes it as a seam so the argument vectors can be
// recorded in tests.
using ProgramRunner = std::function<ProgramResult(const ProgramCall& call, std::stop_token stop)>;

// A run has no time limit of its own (a long video takes long); this bound only keeps every wait finite.
inline constexpr std::chrono::hours kProgramRunBound{12};

// Runs the call with stdin from /dev/null; success only on exit status 0. A stop kills the process group.
[[nodiscard]] ProgramResult run_program(const ProgramCall& call, std::stop_token stop = {});

// The runner above, for callers that take a ProgramRunner.
ProgramRunner real_runner();

// The last five non-blank lines of a program's standard error, oldest first (invalid UTF-8 replaced).
std::string error_tail(std::string_view err);

// "{label} 失败（Some(2)）：\n{tail}"; the code part reads "None" when a signal ended the program.
std::string failure_text(std::string_view label, std::optional<int> exit_code, std::string_view err);

// A path handed to a program as one argument: a path that begins with "-" would be read as an option, so it
// is passed as "./-…", which names the same file.
std::string path_arg(std::string_view path);

}  // namespace velkor::media
