#pragma once
// What a page may ask of the file chooser: `dialog_open` {multiple, directory, title, filters: [{name,
// extensions}]}, every member optional. The chooser itself is the window shell's (GTK, on the UI thread);
// this is the request as read from the page's arguments, checked before any dialog opens.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::semantic_desktop {
struct ChooserRequest;
}

namespace velkor::shell::window {

inline constexpr std::string_view kDialogOpenCommand = "dialog_open";
// `dialog_save` {title, defaultPath, filters}: where to write a new file; the chooser asks before it names
// a file that exists.
inline constexpr std::string_view kDialogSaveCommand = "dialog_save";

struct FileFilter {
  std::string name;
  // Without the dot ("png"); the chooser matches them case-insensitively.
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::vector<FileFilter> filters;
};

[[nodiscard]] Result<OpenDialogRequest> parse_open_dialog_request(const Json& args);

struct SaveDialogRequest {
  std::string title;
  // The folder the chooser opens in and the name it proposes, split from the page's proposed path (a bare
  // name proposes the name only). The folder is used only when it exists.
  std::string folder;
  std::string name;
  std::vector<FileFilter> filters;
};

[[nodiscard]] Result<SaveDialogRequest> parse_save_dialog_request(const Json& args);

// The folder a chooser opens in: `asked` (the folder of the page's proposed path) when it is a folder, else
// `last` (the folder of the last choice made in this run) when it still is one, else `home`; never the
// program's working folder, which is where GTK opens a chooser told nothing.
std::string chooser_start_folder(const std::string& asked, const std::string& last, const std::string& home);

// The folder a chooser's answer leaves for the next chooser: the chosen folder itself for a folder chooser,
// else the folder of the first chosen file; empty when nothing was chosen.
std::string folder_of_choice(const std::vector<std::string>& paths, bool directory);

// The answer of a save chooser: the chosen path, or null when the user cancelled.
Json save_dialog_answer(const std::vector<std::string>& paths);

// The answer the page receives: the chosen paths as a list, or null when the user cancelled.
Json open_dialog_answer(const std::vector<std::string>& paths);

// How long a chooser opened for a command may stay open before the command gives up on it.
inline constexpr std::chrono::minutes kChooserAnswerLimit{30};

// Opens the native single-file chooser on the UI thread and blocks the calling thread (never the UI thread
// itself) until the user closes it: the chosen file's location, or nothing when no choice was made.
// Provided by the GTK shell.
[[nodiscard]] Result<std::optional<std::string>> pick_single_file(const OpenDialogRequest& request);

// The chooser the desktop registration command asks for: pick_single_file with the request's title and its
// one filter, a failure as its display text. Provided by the GTK shell.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> pick_application_file(
    const semantic_desktop::ChooserRequest& request);

}  // namespace velkor::shell::window
