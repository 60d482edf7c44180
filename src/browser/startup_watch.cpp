// Watches a newly started browser until it answers over its DevTools connection, and turns a
// failed start into one classified error. Three parties share one state object on one strand: the
// loop reading the error output, the deadline timer and the coroutine awaiting the answer. The
// timer and the answer each raise a flag and cancel the read, so the loop alone decides the
// outcome. Lines read go into a bounded tail, which the failure paths search for sandbox or policy
// phrases.
#define VLOG_TARGET "velkor_browser::client"
#include "browser/startup_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <csignal>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace asio = boost::asio;

void push_chrome_stderr(StderrTail& tail, std::string_view line) {
  // Trimming comes before the cut, so leading blanks do not use up the character limit, and a
  // blank line returns before the pop, so it cannot push a useful line out of a full tail.
  const std::string_view kept = take_chars(trim_white_space(line), kStderrLineChars);
  if (kept.empty()) return;
  if (tail.size() >= kStderrTailLines) tail.pop_front();
  tail.emplace_back(kept);
}

namespace {

// Each phrase decides the kind alone. They are in lower case because the searched text is lowered
// first; a capital here would never match.
constexpr std::array<std::string_view, 7> kSandboxPhrases = {
    "running as root without --no-sandbox", "no usable sandbox", "suid sandbox helper binary was found",
    "failed to move to new namespace",      "failed to unshare", "sandbox initialization failed",
    "failed to initialize sandbox",
};
constexpr std::array<std::string_view, 3> kPolicyPhrases = {
    "remote debugging is disabled by policy",
    "remote debugging has been disabled by the system administrator",
    "devtools remote debugging is disallowed",
};

bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  for (auto p : phrases) {
    if (has(text, p)) return true;
  }
  return false;
}

// Looser than the classification, since the kind is already known: when "sandbox" and "operation
// not permitted" stand on different lines, either may be quoted. The policy pair must meet on one
// line here; otherwise the caller falls back on the newest line.
bool line_tells(LaunchFailureKind kind, std::string_view lower) {
  switch (kind) {
    case LaunchFailureKind::Sandbox:
      return has_any(lower, kSandboxPhrases) || has(lower, "sandbox") || has(lower, "operation not permitted");
    case LaunchFailureKind::Policy:
      return has_any(lower, kPolicyPhrases) || (has(lower, "remote-debugging") && has(lower, "policy"));
    case LaunchFailureKind::Other:
      return true;
  }
  return true;
}

std::string join(const StderrTail& tail, std::string_view sep) {
  std::string out;
  for (const auto& l : tail) {
    if (!out.empty()) out += sep;
    out += l;
  }
  return out;
}

}  // namespace

// The lines are joined by a line feed, so a phrase cannot match across two lines, while the paired
// tests may find their parts on different ones. Sandbox is tested first and wins when the tail
// shows both kinds.
LaunchFailureKind classify_launch_failure(const StderrTail& tail) {
  const std::string text = ascii::lower(join(tail, "\n"));
  if (has_any(text, kSandboxPhrases) || (has(text, "sandbox") && has(text, "operation not permitted"))) {
    return LaunchFailureKind::Sandbox;
  }
  if (has_any(text, kPolicyPhrases) || (has(text, "remote-debugging") && has(text, "policy"))) {
    return LaunchFailureKind::Policy;
  }
  return LaunchFailureKind::Other;
}

LaunchFailure chrome_launch_error(std::string_view reason, const StderrTail& tail) {
  if (!tail.empty()) {
    log::event(log::Level::Warn, VLOG_HERE, "Chrome launch failed before exposing a DevTools endpoint",
               {{"reason", reason}, {"stderr_tail", join(tail, " | ")}});
  }
  const LaunchFailureKind kind = classify_launch_failure(tail);
  std::string quote;
  if (!tail.empty()) {
    const std::string* chosen = &tail.back();
    // Newest first: with the tail "No usable sandbox!", "Exiting" the kind is Sandbox, "Exiting"
    // tells nothing and the older line is quoted. For Other the newest line matches at once.
    for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
      if (line_tells(kind, ascii::lower(*it))) {
        chosen = &*it;
        break;
      }
    }
    quote = " Chrome stderr: " + *chosen;
  }
  std::string message;
  switch (kind) {
    case LaunchFailureKind::Sandbox:
      message = fmt::format(
          "{}. Chrome sandbox initialization failed. Visible browser sessions keep the sandbox enabled and will not "
          "retry with --no-sandbox. Run Velkor in a supported desktop session or fix the container/enterprise "
          "sandbox policy.{}",
          reason, quote);
      break;
    case LaunchFailureKind::Policy:
      message = fmt::format(
          "{}. Chrome remote debugging was blocked by a system or enterprise policy. Allow remote debugging for the "
          "selected browser, then retry.{}",
          reason, quote);
      break;
    case LaunchFailureKind::Other:
      message = tail.empty() ? std::string(reason) : fmt::format("{}.{}", reason, quote);
      break;
  }
  return LaunchFailure{kind, BrowserError::launch(std::move(message))};
}

namespace {

// The length of `text` without a multi-byte character whose last bytes have not been read yet.
std::size_t complete_chars_prefix(std::string_view text) {
  // A UTF-8 character has at most four bytes, so an unfinished one leaves at most three at the
  // end. Text ending in E2 82 meets its lead byte at back = 2; that announces three bytes, so both
  // are left off. With E2 82 AC the length equals back and the whole text counts.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

std::string describe(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", *status.signal, name)
                           : fmt::format("signal: {}", *status.signal);
  }
  return "an unknown status";
}

// Held by shared pointer because the timer's handler and the answer's coroutine can outlive the
// loop; the stream closes the descriptor when the last holder goes. The flags tell the loop why
// its read was cancelled, which the error code does not.
struct WatchShared {
  explicit WatchShared(const asio::any_io_executor& e, int fd) : stream(e, fd), timer(e) {}
  asio::posix::stream_descriptor stream;
  asio::steady_timer timer;
  bool timed_out = false;
  bool answered = false;
};

// The browser answers on its pipe once it is up: that ends the watch as the deadline does, by cancelling
// the read on the watch's strand. A browser that ends first, or stays silent, leaves the telling to its
// error output and the deadline.
asio::awaitable<void> await_answer(std::shared_ptr<WatchShared> shared, std::shared_ptr<CdpConnection> browser,
                                   std::chrono::milliseconds budget) {
  auto op = cdp::get_version(*browser, budget);
  auto version = co_await std::move(op);
  if (!version) co_return;
  shared->answered = true;
  boost::system::error_code ignored;
  shared->stream.cancel(ignored);
}

// The watch itself, on a strand of its own: the deadline's handler and the answer cancel the read on the
// same strand.
asio::awaitable<std::expected<void, LaunchFailure>> watch_on_strand(BrowserProcess& process, int fd,
                                                                    std::shared_ptr<CdpConnection> browser,
                                                                    std::chrono::milliseconds deadline) {
  auto ex = co_await asio::this_coro::executor;
  using Shared = WatchShared;
  auto shared = std::make_shared<Shared>(ex, fd);
  shared->timer.expires_after(deadline);
  shared->timer.async_wait([shared](const boost::system::error_code& ec) {
    if (ec) return;
    shared->timed_out = true;
    boost::system::error_code ignored;
    shared->stream.cancel(ignored);
  });
  // Cancels the timer on every way out, so its handler does not hold the shared state and the open
  // descriptor until the deadline.
  struct Stop {
    std::shared_ptr<Shared> s;
    ~Stop() { s->timer.cancel(); }
  } stop{shared};
  auto answer = await_answer(shared, std::move(browser), deadline);
  // Detached, so it keeps its own shares of the state and the connection until its command ends,
  // which has the same time budget as the watch.
  asio::co_spawn(ex, std::move(answer), asio::detached);

  StderrTail tail;
  std::string buffer;
  bool in_long_line = false;  // the start of the current line went into the tail already
  for (;;) {
    boost::system::error_code ec;
    // n counts through the line feed, and later bytes may already be in the buffer: for "abc", a
    // line feed and "def", n is 4 and "def" must stay for the next round. A buffer full without a
    // line feed gives not_found.
    std::size_t n = co_await asio::async_read_until(shared->stream, asio::dynamic_buffer(buffer, kStderrLineBytes),
                                                    '\n', asio::redirect_error(asio::use_awaitable, ec));
    // The flags are read before the error code, since a cancelled read would otherwise be reported
    // as a read error. The answer goes first: a browser that answered is kept even if the deadline
    // has passed too.
    if (shared->answered) co_return std::expected<void, LaunchFailure>{};
    if (shared->timed_out) {
      process.kill_and_wait();
      co_return std::unexpected(chrome_launch_error("timeout waiting for DevTools URL", tail));
    }
    if (ec == asio::error::not_found) {
      // A line longer than the buffer: its start is kept like any line and the rest, up to its line feed, is
      // read and dropped, so memory stays bounded whatever the browser prints. A character cut at the end of
      // the buffer stays for the next read.
      const std::size_t whole = complete_chars_prefix(buffer);
      const std::string_view chunk(buffer.data(), whole);
      if (!is_valid_utf8(chunk)) {
        process.kill_and_wait();
        co_return std::unexpected(chrome_launch_error("stderr read error: stream did not contain valid UTF-8", tail));
      }
      if (!in_long_line) push_chrome_stderr(tail, chunk);
      in_long_line = true;
      buffer.erase(0, whole);
      continue;
    }
    if (ec == asio::error::eof) {
      n = buffer.size();  // the last line may lack its line feed
      // An unfinished last line is handled below like any other and erased; the next read then
      // meets the end with an empty buffer, so the exit is reported only after that line was dealt
      // with.
      if (n == 0) {
        auto status = process.child().try_wait();
        const std::string reason =
            status && status->has_value()
                ? fmt::format("Chrome exited with {} before DevTools URL appeared", describe(**status))
                : std::string("Chrome stderr closed before DevTools URL appeared");
        co_return std::unexpected(chrome_launch_error(reason, tail));
      }
    } else if (ec) {
      process.kill_and_wait();
      co_return std::unexpected(chrome_launch_error(fmt::format("stderr read error: {}", ec.message()), tail));
    }
    const std::string_view line(buffer.data(), n);
    if (!is_valid_utf8(line)) {
      process.kill_and_wait();
      co_return std::unexpected(chrome_launch_error("stderr read error: stream did not contain valid UTF-8", tail));
    }
    if (in_long_line) {
      in_long_line = false;
      buffer.erase(0, n);
      continue;
    }
    push_chrome_stderr(tail, line);
    buffer.erase(0, n);
  }
}

}  // namespace

asio::awaitable<std::expected<void, LaunchFailure>> watch_startup(BrowserProcess& process, UniqueFd stderr_fd,
                                                                  std::shared_ptr<CdpConnection> browser,
                                                                  std::chrono::milliseconds deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The stream made inside takes over the descriptor, hence the release. The process is passed by
  // reference and must live until the watch returns.
  auto op = watch_on_strand(process, stderr_fd.release(), std::move(browser), deadline);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace velkor::browser
