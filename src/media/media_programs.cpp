/*
 * Finds the external media programs and runs them, turning each way of failing into a text for the
 * user. ensure settles where a program is, and its answer is what a caller puts into a
 * ProgramCall; run_program then runs it with its output captured and its time bounded. Both report
 * failure through the error side of an expected. real_runner wraps run_program as a value, so code
 * that takes a ProgramRunner can be given another one.
 */
#include "media/media_programs.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::media {

namespace {


// Stands in the missing-program text when the real folder cannot be resolved; it is never opened
// as a path.
constexpr std::string_view kToolsDirPlaceholder = "<data_dir>/velkor/tools";
// Long enough for a cold start of yt-dlp (a Python program) on a loaded machine.
constexpr std::chrono::seconds kProbeBound{60};

// yt-dlp takes the long option with two dashes, the ffmpeg programs take one.
std::string_view probe_argument(MediaTool tool) { return tool == MediaTool::YtDlp ? "--version" : "-version"; }

// The error_code overload does not throw on a file system error, so an unreadable path counts as
// no file.
bool is_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// True only when the program starts, ends within kProbeBound and reports success; being present on
// the path is not enough.
bool answers_on_path(MediaTool tool) {
  SpawnOptions options{.program = std::string(program_name(tool)),
                       .args = {std::string(probe_argument(tool))},
                       .in = Stdio::Inherit,
                       .out = Stdio::Null,
                       .err = Stdio::Null};
  auto child = spawn(options);
  if (!child) return false;
  auto status = child->wait_for(kProbeBound);
  // The wait either failed or ran out with the program still going. Both count as no answer, and
  // the group is ended so that the probe does not linger.
  if (!status || !*status) {
    (void)child->terminate_group(std::chrono::seconds(1));
    return false;
  }
  return (*status)->success();
}

}  // namespace

std::string_view program_name(MediaTool tool) {
  switch (tool) {
    case MediaTool::YtDlp: return "yt-dlp";
    case MediaTool::Ffmpeg: return "ffmpeg";
    case MediaTool::Ffprobe: return "ffprobe";
  }
  return "ffmpeg";
}

std::expected<std::filesystem::path, std::string> tools_dir() {
  auto data = os_data_dir();
  if (!data) return std::unexpected(std::string("cannot resolve user data dir"));
  return settled_dir(*data / "velkor" / "tools", *data / "Velkor" / "tools");
}

// Looks in the override folder, then on the path, then in the tools folder, and the first hit
// wins. The result is a full path, or the bare name when the path answered. Files in the two
// folders are only checked for existence, not run. An override folder without the program is no
// error; the search goes on.
std::expected<std::string, std::string> ensure(MediaTool tool) {
  const std::string name(program_name(tool));
  if (const char* override_dir = std::getenv("VELKOR_TOOLS_DIR");
      override_dir != nullptr && is_valid_utf8(override_dir)) {
    const auto candidate = std::filesystem::path(override_dir) / name;
    if (is_file_at(candidate)) return candidate.string();
  }
  if (answers_on_path(tool)) return name;
  const auto dir = tools_dir();
  if (dir && is_file_at(*dir / name)) return (*dir / name).string();
  return std::unexpected(render(TextCode::MediaProgramMissing,
                                {name, name, dir ? dir->string() : std::string(kToolsDirPlaceholder)}));
}

// Stops at the first program missing, so the error names ffmpeg when both are absent.
std::expected<FfmpegSuite, std::string> ensure_ffmpeg_suite() {
  auto ffmpeg = ensure(MediaTool::Ffmpeg);
  if (!ffmpeg) return std::unexpected(std::move(ffmpeg.error()));
  auto ffprobe = ensure(MediaTool::Ffprobe);
  if (!ffprobe) return std::unexpected(std::move(ffprobe.error()));
  return FfmpegSuite{.ffmpeg = std::move(*ffmpeg), .ffprobe = std::move(*ffprobe)};
}

std::string error_tail(std::string_view err) {
  // The views in lines and kept point into this string, so it has to outlive them.
  const std::string text = sanitize_utf8(err);
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Walks from the end and takes up to five lines that are not blank, so kept runs from last to
  // first; the loop below turns it round. Of seven such lines, the third to the seventh come out
  // in their original order.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 5; ++it) {
    if (!trim_white_space(*it).empty()) kept.push_back(*it);
  }
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += *it;
  }
  return out;
}

// The code reads "Some(1)" for an exit with 1 and "None" when there is no exit code.
std::string failure_text(std::string_view label, std::optional<int> exit_code, std::string_view err) {
  const std::string code = exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
  return render(TextCode::MediaProgramFailed, {label, code, error_tail(err)});
}

ProgramResult run_program(const ProgramCall& call, std::stop_token stop) {
  SpawnOptions options{.program = call.program, .args = call.args, .in = Stdio::Null, .out = Stdio::Pipe,
                       .err = Stdio::Pipe};
  auto captured = run_capture(std::move(options), kProgramRunBound, std::move(stop));
  if (!captured) return std::unexpected(render(TextCode::MediaProgramNotStarted, {call.label, captured.error().to_string()}));
  // Cancellation and timeout are checked before the exit status, so a run that was cut short is
  // reported as such and not as a failure of the program itself.
  if (captured->cancelled) return std::unexpected(render(TextCode::MediaProgramCancelled, {call.label}));
  if (captured->timed_out) {
    return std::unexpected(
        render(TextCode::MediaProgramTimedOut, {call.label, std::to_string(kProgramRunBound.count())}));
  }
  if (!captured->status.success()) return std::unexpected(failure_text(call.label, captured->status.code, captured->err));
  return ProgramOutput{.out = std::move(captured->out), .err = std::move(captured->err)};
}

ProgramRunner real_runner() {
  return [](const ProgramCall& call, std::stop_token stop) { return run_program(call, std::move(stop)); };
}

// A file named "-clip.mp4" would be read as an option; "./-clip.mp4" names the same file and
// cannot be. Absolute paths pass unchanged.
std::string path_arg(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

}  // namespace velkor::media
