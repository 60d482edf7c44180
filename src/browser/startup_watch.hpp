#pragma once
// The start of a new browser: its error output watched under one deadline until the browser answers on its
// DevTools pipe, the last lines kept for diagnosis, and a failed start turned into one readable error.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "browser/browser_error.hpp"
#include "browser/browser_process.hpp"
#include "browser/cdp_connection.hpp"

namespace velkor::browser {

inline constexpr std::size_t kStderrTailLines = 16;
inline constexpr std::size_t kStderrLineChars = 512;
// What is held of one line of error output at a time: the start of a longer line is kept, the rest skipped.
inline constexpr std::size_t kStderrLineBytes = 64 * 1024;
// The whole watch, from the wrapped error output to the browser's first answer; not restarted per line.
inline constexpr std::chrono::milliseconds kStartupDeadline{20000};

// The last lines of the browser's error output, oldest first.
using StderrTail = std::deque<std::string>;

// Trims the line (Unicode white space), cuts it to 512 characters, and keeps it unless empty, dropping the
// oldest line beyond 16.
void push_chrome_stderr(StderrTail& tail, std::string_view line);

enum class LaunchFailureKind { Sandbox, Policy, Other };

struct LaunchFailure {
  LaunchFailureKind kind = LaunchFailureKind::Other;
  BrowserError error = BrowserError::launch("");
};

// The kind the tail shows and the line that tells it best (newest first; the newest line when none does).
LaunchFailureKind classify_launch_failure(const StderrTail& tail);

// The Launch error for `reason` with the kind's advice and the quoted line; logs one WARN with the reason
// and the tail when the tail is not empty.
LaunchFailure chrome_launch_error(std::string_view reason, const StderrTail& tail);

// Reads `stderr_fd` line by line until `browser`, the connection over the process's DevTools pipe, answers,
// within `deadline`: nothing, or the failure. On a time-out or a read error the process is killed first (its
// exit awaited at most 5 s).
boost::asio::awaitable<std::expected<void, LaunchFailure>> watch_startup(
    BrowserProcess& process, UniqueFd stderr_fd, std::shared_ptr<CdpConnection> browser,
    std::chrono::milliseconds deadline = kStartupDeadline);

}  // namespace velkor::browser
