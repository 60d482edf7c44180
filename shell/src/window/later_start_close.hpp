#pragma once
// A close of the main window asked for before a later start of the program, reaching this copy after it.
//
// A start made while this copy runs asks it for the window (utils/single_copy.hpp) and ends. A close the
// user asked for a moment before that start (the window's close button, the window manager's close) comes
// to this copy late when its way is slow: the window manager passes it on, or the page's script hands it
// over. Taken then, it would end the copy right after the start was told its window shows, and nothing
// would run: the start, the user's last word, wins, and the window stays.
//
// The order is the X server's: the start is stamped with the server's time when this copy answers it, and
// the close with the user time the display holds when it arrives (the latest input the program saw, and
// the window manager's time of the close). A close whose user time is older than the start was asked for
// before it. A window manager that sends its close without a time leaves the user time where the last
// input put it, and a close it passes on soon after a start could be taken for an early one: only a close
// that arrives within `kLaterStartCloseBound` of the start is weighed at all.

#include <chrono>
#include <cstdint>
#include <optional>

namespace velkor::shell::window {

inline constexpr std::chrono::milliseconds kLaterStartCloseBound{2'000};

class LaterStartClose {
 public:
  // A later start was answered at `at`, the X server's time then `server_time` (0: not known, off X11).
  void started(std::uint32_t server_time, std::chrono::steady_clock::time_point at);
  // Whether a close arriving at `at`, the display's user time then `user_time` (0: none), was asked for
  // before the last later start.
  bool predates_start(std::uint32_t user_time, std::chrono::steady_clock::time_point at) const;

 private:
  struct Start {
    std::uint32_t server_time;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Start> last_;
};

}  // namespace velkor::shell::window
