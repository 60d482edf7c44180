#pragma once
// What the tests of the shell's background guards (start-up watchdog, stall probe) work with: a window
// shell that records requests, a fake clock, captured log lines and bounded waiting. Tests bring these
// into scope with `using namespace testing;` inside velkor::shell.

#include <chrono>

#include "fake_window_shell.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/wait_until.hpp"

namespace velkor::shell::testing {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::LogCapture;
using velkor::testing::wait_until;

}  // namespace velkor::shell::testing
