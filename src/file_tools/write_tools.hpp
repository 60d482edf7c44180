#pragma once
// What Write, Append and Edit share: backups before a file is replaced, the formatter run after a tolerant
// edit, and the tests for office formats.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_tools/file_tools.hpp"

namespace velkor::file_tools {

// The backups folder is `{kOwnFolderName}/{kBackupFolderName}` under the work root.
inline constexpr std::string_view kOwnFolderName = ".velkor";
inline constexpr std::string_view kBackupFolderName = "backup";
std::filesystem::path backup_dir(const std::filesystem::path& work_root);

// Copies `source` into the backups folder as "{file name}_{stamp}" ("unknown" for a name that is not
// UTF-8); a name already taken gets "-1", "-2", ... so no earlier backup is replaced. Answers the copy's path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> backup_file(const std::filesystem::path& work_root,
                                                                            const std::filesystem::path& source,
                                                                            std::uint64_t stamp_ms);
[[nodiscard]] std::expected<std::filesystem::path, std::string> backup_file(const std::filesystem::path& work_root,
                                                                            const std::filesystem::path& source);
// The copy Write and Edit make before they change `source` (resolved): in the backups folder, or, for a
// file kept from reads (a key, the providers' configuration, another name of one), owner-only in
// kept_backups_dir, which is kept from reads as the file is.
[[nodiscard]] std::expected<std::filesystem::path, std::string> backup_before_change(const FileToolServices& services,
                                                                                     const std::filesystem::path& work_root,
                                                                                     const std::filesystem::path& source);

// The formatter for a path's extension: program and the arguments before the path; nothing for other
// extensions and for paths under a third_party folder.
struct Formatter {
  std::string program;
  std::vector<std::string> args;
};
std::optional<Formatter> formatter_for(std::string_view path);

// Runs the formatter on the file in its folder, bounded by `timeout`; the message when it ran and succeeded.
std::optional<std::string> format_after_write(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// .docx .pptx .xls .ods .odt .odp .pdf, in any case.
bool is_binary_office_format(std::string_view path);
// The files only a document reader can show: the office formats, .xlsx, .doc and .ppt.
bool is_document_path(std::string_view path);

// Replaces the file's content in one step (a temporary file renamed over it), keeping its permission bits;
// a new file gets 0644.
[[nodiscard]] std::expected<void, std::string> replace_file_content(const std::filesystem::path& path,
                                                                    std::string_view content);

}  // namespace velkor::file_tools
