#pragma once
// WebKit's own memory check, as the program sets it for its web processes and its network process. Each of
// them measures its own footprint every poll interval (on Linux by reading /proc/self/smaps, which costs
// more the more the process maps) and, past the conservative or the strict share of its limit, releases
// caches and collects garbage; a shortage of the whole system reaches them at once from the
// user-interface process's own monitor, whatever the interval.
//
// The program keeps WebKit's limit and thresholds and polls once a minute instead of every 30 s. An idle
// window wakes half as often for the check (its page maps half again as much as a bare page, so each read
// costs more); what it gives up is reacting within 30 s rather than a minute to a page of its own that
// has grown past a third of the limit, a gigabyte or more, which the system-wide monitor still covers
// when memory runs short.

#include <chrono>

// WebKit's type, without its headers.
using WebKitMemoryPressureSettings = struct _WebKitMemoryPressureSettings;

namespace velkor::shell::window {

inline constexpr std::chrono::seconds kWebMemoryPollInterval{60};

// New settings (the caller frees them with webkit_memory_pressure_settings_free): WebKit's defaults but
// for the poll interval.
WebKitMemoryPressureSettings* web_memory_pressure_settings();

}  // namespace velkor::shell::window
