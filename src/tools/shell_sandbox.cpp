/*
 * Readies a shell command to run inside the sandbox, or with its options unchanged when the
 * sandbox is not ready, and words the note about it. sandbox_command fills the SandboxedCommand
 * before the run; note_for reads it afterwards, together with what the command wrote to its error
 * stream. The two append helpers join a note to finished text.
 */
#include "tools/shell_sandbox.hpp"

#include <algorithm>

#include "core/texts.hpp"
#include "utils/sandbox.hpp"

namespace velkor::tools {

namespace {

// What a command says when it met a place the sandbox keeps: a write there, a rename or removal of a place
// held there, a hard link across it.
constexpr std::string_view kKeptPlaceErrors[] = {"Read-only file system", "Device or resource busy",
                                                 "Invalid cross-device link"};

}  // namespace

std::string SandboxedCommand::note_for(std::string_view err) const {
  if (!inside) return render(TextCode::ShellUnsandboxed, {unsandboxed});
  const bool met = std::ranges::any_of(kKeptPlaceErrors, [&](std::string_view said) { return err.find(said) != std::string_view::npos; });
  // An opened place is reported even when no kept-place error turned up; with neither, the empty
  // string makes both helpers leave their text unchanged.
  if (!met && opened.empty()) return {};
  std::string allowed;
  for (const auto& place : opened) {
    if (!allowed.empty()) allowed += text_pattern(TextCode::ListSeparator);
    allowed += place.string();
  }
  return render(TextCode::ShellSandboxKept, {opened.empty() ? std::string() : render(TextCode::ShellSandboxOpened, {allowed})});
}

SandboxedCommand sandbox_command(SpawnOptions options, std::string_view command, const std::filesystem::path& cwd,
                                 const guarded::Places& places) {
  SandboxedCommand out;
  const auto& sandbox = sandbox::shell_sandbox();
  if (!sandbox.ready) {
    out.options = std::move(options);
    out.unsandboxed = sandbox.reason;
    return out;
  }
  out.options = sandbox::command_inside(std::move(options), command, cwd, places, &out.opened);
  out.inside = true;
  return out;
}

std::string with_output_note(std::string out, std::string_view note) {
  if (note.empty()) return out;
  // Added even when the output is empty or already ends in a line feed, unlike in with_note.
  out += '\n';
  out += note;
  return out;
}

std::string with_note(std::string err, std::string_view note) {
  if (note.empty()) return err;
  // Both "a" and "a\n" become "a\n" plus the note; an empty stream becomes the note alone, with no
  // blank first line.
  if (!err.empty() && !err.ends_with('\n')) err += '\n';
  err += note;
  return err;
}

}  // namespace velkor::tools
