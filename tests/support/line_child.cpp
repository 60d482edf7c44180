/*
 * Talks to a child process in lines. A reader thread cuts the child's output into lines_ and wakes
 * the waiters through changed_; wait_line() scans that list by index, and request() and
 * listening_port() are built on it. mutex_ guards lines_ and ended_, which the reader and the
 * callers share. read_line() stands apart: it polls a bare descriptor on the caller's own thread.
 */
#include "support/line_child.hpp"

#include <charconv>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "utils/fs.hpp"

namespace velkor::testing {

std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the clock is read, so a line already held comes back even with
    // a zero limit.
    if (const auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal is no failure: the loop goes round and works out the remaining time afresh.
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

LineChild::LineChild(std::string program, std::vector<std::string> args)
    : LineChild(SpawnOptions{.program = std::move(program), .args = std::move(args), .err = Stdio::Inherit}) {}

LineChild::LineChild(SpawnOptions o) {
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  auto c = spawn(o);
  if (!c) throw std::runtime_error("cannot start " + o.program + ": " + c.error().to_string());
  child_.emplace(std::move(*c));
  // out_ must be set before the thread starts, since the thread reads from it at once.
  out_ = child_->take_stdout();
  reader_ = std::thread([this] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      // A read may stop inside a line: "ab\ncd" adds "ab" and keeps "cd" in pending until its line
      // feed comes.
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  });
}

LineChild::~LineChild() { end(); }

void LineChild::end() {
  // Ending the process group comes before the join: the reader sits in a blocking read that
  // returns when the writers of the pipe are gone.
  if (child_) (void)child_->terminate_group(std::chrono::seconds(2));
  if (reader_.joinable()) reader_.join();
  child_.reset();
}

std::optional<std::string> LineChild::wait_line(const std::function<bool(const std::string&)>& pred, std::size_t from,
                                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = from;;) {
    for (; i < lines_.size(); ++i) {
      // pred runs with mutex_ held, so it must not call lines(), line_count() or ended() on this
      // object.
      if (pred(lines_[i])) return lines_[i];
    }
    if (ended_) return std::nullopt;
    // Lines that came in just as the time ran out still get one scan before the wait gives up.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) return std::nullopt;
  }
}

std::vector<std::string> LineChild::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LineChild::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

bool LineChild::send(const std::string& line) {
  if (!child_) return false;
  return write_all(child_->stdin_fd(), line + "\n") == 0;
}

std::optional<std::string> LineChild::request(const std::string& line, std::chrono::milliseconds limit) {
  // Counted before sending, or a quick answer could land below the index and be missed.
  const std::size_t from = line_count();
  if (!send(line)) return std::nullopt;
  return wait_line([](const std::string&) { return true; }, from, limit);
}

std::optional<std::uint16_t> LineChild::listening_port(std::chrono::milliseconds limit) {
  constexpr std::string_view kPrefix = "listening ";
  const auto line = wait_line([&](const std::string& l) { return l.starts_with(kPrefix); }, 0, limit);
  if (!line) return std::nullopt;
  unsigned port = 0;
  const char* digits = line->data() + kPrefix.size();
  const auto [end, ec] = std::from_chars(digits, line->data() + line->size(), port);
  // The digits must fill the rest of the line: "listening 8080" gives 8080, while "listening 80x",
  // "listening 0" and "listening 70000" give nullopt.
  if (ec != std::errc() || end != line->data() + line->size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

bool LineChild::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

}  // namespace velkor::testing
