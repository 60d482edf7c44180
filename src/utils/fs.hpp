#pragma once
// File helpers every store uses: whole-file reads and crash-safe replacement of a file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/error.hpp"

namespace velkor {

// Replaces `path` with `content` so that readers see either the old or the new file, never a torn one.
// The bytes go to a temporary file beside the target (named by temp_file_name, created exclusively, 0600),
// are flushed to disk, get their final permission bits (`mode`, else the replaced file's bits, else 0600:
// what the stores write is the user's own), and are renamed over the target. On failure the temporary file
// is removed and the error names the path. The parent folder must exist.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         std::optional<std::filesystem::perms> mode = std::nullopt);

// As write_file_atomic, except that the bytes are not flushed before the rename: readers see the new file at
// once, but after a crash it may be empty or short. The caller flushes it (flush_to_disk) before anything
// relies on it surviving one; for many files written together, whose flushes can come later, in one go.
[[nodiscard]] Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                          std::optional<std::filesystem::perms> mode = std::nullopt);

// Flushes a file's bytes, or a folder's entries, to disk.
[[nodiscard]] Status flush_to_disk(const std::filesystem::path& path);

// Writes all of `content` to the open descriptor, going on after short and interrupted writes. 0 on
// success, else the errno of the failed write.
int write_all(int fd, std::string_view content);

// The whole file as bytes.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The whole of a regular file of at most `max_bytes`, for paths that come from outside: a pipe or device
// (which may never end, or block the open) and a directory are refused, and so is a larger file. Errors
// keep their code so that callers can word them by kind.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                                          std::uint64_t max_bytes);

// The whole file, which must be valid UTF-8 text.
[[nodiscard]] Result<std::string> read_text_file(const std::filesystem::path& path);
// The system's words for a text file that is not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// As read_file_bytes and read_text_file, for paths where only a regular file belongs: anything else found
// there (a pipe, whose ordinary open would wait for a writer; a device; a folder) is refused at once.
[[nodiscard]] Result<std::string> read_regular_file_bytes(const std::filesystem::path& path);
[[nodiscard]] Result<std::string> read_regular_text_file(const std::filesystem::path& path);

// Renames an unreadable file at `path` to "<name>.unreadable" (or ".unreadable.N" when taken), so a save
// can replace it without destroying what it held, nor a copy kept aside before. Answers the new path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_unreadable_aside(const std::filesystem::path& path);

// Creates `path` and any missing parents as folders only the owner can enter (0700). An existing
// folder is kept and its bits tightened to 0700; an existing non-folder is an error.
[[nodiscard]] Status create_private_dir(const std::filesystem::path& path);

// Creates the missing folders of `path` (itself and parents) as 0700 whatever the umask; folders that
// exist keep their bits. For data and configuration folders, which may be shared parents of other things.
[[nodiscard]] Status create_data_dirs(const std::filesystem::path& path);
// Whether files can be made in the folder `path` (made first when missing): a file made and removed again
// says so, whatever the permission bits, the user or the mount say; the error tells why not.
[[nodiscard]] Status check_writable_folder(const std::filesystem::path& path);
// The same in the form of std::filesystem::create_directories: `ec` holds the failure, else is cleared.
void create_data_dirs(const std::filesystem::path& path, std::error_code& ec);

// Makes sure the database file `path` exists and only its owner can read it (0600, an older file's bits
// tightened), before SQLite opens it: SQLite gives its "-wal" and "-shm" files the main file's bits when it
// creates them, and existing ones are tightened here too. The folder must exist.
[[nodiscard]] Status create_private_db_file(const std::filesystem::path& path);

// Whether the open file is a regular file of ours that no other user may read or write (no group or
// other bits). A key file failing this is refused: another local user may have read, or planted, it.
bool is_owner_only_file(int fd);

// ---- temporary files of interrupted writes ------------------------------------------------------------

// The name write_file_atomic gives its temporary file: ".velkor-tmp.<pid>.<uuid>", so one left by a crash
// can be told from anything else, and from a write of the running process.
std::string temp_file_name();

// Files of interrupted writes are removed once they are this old.
inline constexpr std::chrono::hours kStaleTempFileAge{1};

// Removes the temporary files of interrupted writes under `dir` (its sub-folders too, links not followed):
// files named by temp_file_name of another process that has ended (a write killed with its process), or
// last written before `now - max_age` (a pid since reused, or not ours to see). Returns how many
// were removed; a missing folder removes nothing. The application calls it at start-up on its data and
// configuration folders.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir,
                                    std::chrono::system_clock::duration max_age = kStaleTempFileAge,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velkor
