#pragma once
// What the clipboard holds when a page asks on a paste: WebKitGTK hands the page's paste event nothing of
// a picture another program copied (no types, no files), nor the files a file manager copied. The window
// shell reads the CLIPBOARD selection itself, on the GTK thread, each read bounded in time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::shell::window {

inline constexpr std::string_view kClipboardReadImageCommand = "clipboard_read_image";
inline constexpr std::string_view kClipboardReadFilesCommand = "clipboard_read_files";
// Of a drag of several files from another program, WebKitGTK hands the page the first one alone: the
// window keeps the whole list the drag brought, and the page takes it on its drop.
inline constexpr std::string_view kDropReadFilesCommand = "drop_read_files";

// The files of this machine among `uris` (a NULL-ended list of addresses), as paths, in order.
std::vector<std::string> local_file_paths(char** uris);

// The picture on the clipboard as a PNG data URL, or none (no picture, or no answer within the bound).
void read_clipboard_image(std::function<void(std::optional<std::string>)> answer);
// The local files on the clipboard (its text/uri-list, file addresses only), in order; empty when none.
void read_clipboard_files(std::function<void(std::vector<std::string>)> answer);

}  // namespace velkor::shell::window
