#pragma once
// Times the tools show the model, in the local time zone.

#include <chrono>
#include <string>

namespace velkor::agent_tools {

// `t` in local time through strftime's `format`.
std::string local_time_text(std::chrono::system_clock::time_point t, const char* format);

}  // namespace velkor::agent_tools
