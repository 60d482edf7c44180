#pragma once
// The panic log: the last crash of the program, in ~/.velkor/panic.log, as two lines
//   [2026-03-05 14:07:09.042] PANIC at src/file.cpp:42
//     payload: what went wrong
// A panic is raised with velkor::shell::panic(); the terminate handler records it (and any other exception
// that escapes), and a fatal-signal handler records crashes with async-signal-safe calls only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkor::shell {

// USERPROFILE, else HOME (each when set and valid UTF-8, even empty), else "."; then .velkor/panic.log.
std::filesystem::path panic_log_path(std::optional<std::string_view> userprofile,
                                     std::optional<std::string_view> home);
std::filesystem::path panic_log_path_from_env();

// The record's two lines, each ending in a line feed; the time is local wall-clock time.
std::string format_panic_record(std::chrono::system_clock::time_point when, std::string_view file, unsigned line,
                                std::string_view payload);

// Creates the folder and replaces the file with the record; failures are ignored.
void write_panic_record(const std::filesystem::path& path, const std::string& record);

// An unrecoverable fault, carrying where it was raised.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT)
// that write to `path`; after this a crash prints nothing of its own to standard error. The terminate handler
// ends the process with status 101.
void install_panic_handlers(const std::filesystem::path& path);

}  // namespace velkor::shell
