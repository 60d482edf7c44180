#pragma once
// Two pieces of work side by side: one on a thread of its own, the other on the calling thread.

#include <system_error>
#include <thread>

namespace velkor {

// Runs `side` on a thread of its own while `here` runs on the calling thread, and returns once both have
// ended; where no thread can be started, `side` runs on the calling thread after `here`. `side` must not
// throw; should `here` throw, the thread is still waited for before the exception leaves.
template <typename Side, typename Here>
void run_beside(Side& side, Here&& here) {
  std::thread beside;
  try {
    beside = std::thread([&side] { side(); });
  } catch (const std::system_error&) {
  }
  const bool started = beside.joinable();
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{beside};
  here();
  if (!started) side();
}

}  // namespace velkor
