#pragma once
// One running copy of the desktop program per data folder. Two copies in one home would both run the
// schedules, the phone server and the hand-off doorbell; a second start instead brings the first copy's
// window forward and ends, as desktop programs do.
//
// The first copy holds an exclusive flock(2) on "instance.lock" in the data folder for its whole life (the
// kernel drops it when the copy dies, however it died) and listens on an abstract local socket named after
// the data folder and the user. A later start that finds the lock held connects there, checks that the
// listener is a process of the same user, asks it to raise its window and waits a bounded time for the
// answer.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "utils/error.hpp"
#include "utils/process.hpp"

namespace velkor {

// How long a second start waits for the first copy's answer (its main loop may still be starting).
inline constexpr std::chrono::milliseconds kRaiseFirstCopyBound{10'000};
// How long a second start keeps trying to connect while the first copy holds the lock without listening:
// it is between taking the lock and listening (microseconds), or it has begun to exit.
inline constexpr std::chrono::milliseconds kFirstCopyListenBound{1'000};

class SingleCopy {
 public:
  // Takes the lock of `data_dir` (made when missing). With `wait_for_lock` (a restart, whose old copy is
  // still ending) the lock is waited for up to that bound; otherwise a held lock makes this the second copy.
  [[nodiscard]] static Result<SingleCopy> claim(const std::filesystem::path& data_dir,
                                                std::chrono::milliseconds wait_for_lock = std::chrono::milliseconds{0});

  // This copy holds the lock and listens for later starts.
  bool first() const { return static_cast<bool>(lock_); }

  // Second copy: asks the first to bring its window forward; an error when no copy listens (it is
  // exiting) or none answered within `bound`.
  [[nodiscard]] Status ask_first_to_raise(std::chrono::milliseconds bound = kRaiseFirstCopyBound) const;

  // First copy: the listening socket, to watch for readability on the main loop.
  int listen_fd() const { return listener_.get(); }
  // First copy, once `listen_fd()` is readable: takes one waiting start without blocking. True when it was
  // a process of this user asking for the window (answered already; the caller raises the window).
  bool answer_one() const;

  // First copy, once it has begun to exit: later starts are no longer answered (they wait for the lock
  // instead, and run once this copy has let go of it).
  void stop_listening() { listener_.reset(); }
  // Lets go of the lock and the socket, so a copy started after this one finds neither held.
  void release();

  // The abstract socket name for a data folder (leading NUL included), for tests.
  static std::string socket_name(const std::filesystem::path& data_dir);

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::string name_;
};

}  // namespace velkor
