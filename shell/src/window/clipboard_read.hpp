#pragma once
// What the clipboard holds when a page asks on a paste: WebKitGTK hands the page's paste event nothing of
// a picture another program copied (no types, no files), nor the files a file manager copied, and it reads
// the text of an owner that offers bare text/plain as Latin-1. The window shell reads the CLIPBOARD
// selection itself, on the GTK thread, each read bounded in time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::shell::window {

inline constexpr std::string_view kClipboardReadImageCommand = "clipboard_read_image";
inline constexpr std::string_view kClipboardReadFilesCommand = "clipboard_read_files";
inline constexpr std::string_view kClipboardReadTextCommand = "clipboard_read_text";
// Of a drag of several files from another program, WebKitGTK hands the page the first one alone: the
// window keeps the whole list the drag brought, and the page takes it on its drop.
inline constexpr std::string_view kDropReadFilesCommand = "drop_read_files";

// The files of this machine among `uris` (a NULL-ended list of addresses), as paths, in order.
std::vector<std::string> local_file_paths(char** uris);

// The picture on the clipboard as a PNG data URL, or none (no picture, or no answer within the bound).
void read_clipboard_image(std::function<void(std::optional<std::string>)> answer);
// The local files on the clipboard (its text/uri-list, file addresses only), in order; empty when none.
void read_clipboard_files(std::function<void(std::vector<std::string>)> answer);
// The text on the clipboard as UTF-8, or none: GTK's own reading when the owner offers a text target whose
// encoding is known (UTF8_STRING, the UTF-8 text/plain, COMPOUND_TEXT, TEXT, STRING), else the bare text/plain
// it offers alone (text_of_plain_bytes).
void read_clipboard_text(std::function<void(std::optional<std::string>)> answer);

}  // namespace velkor::shell::window
