/*
 * Builds WebKit's memory pressure settings with one change, the poll interval, which WebKit takes
 * as a double in seconds: 60.0.
 */
#include "src/window/web_memory.hpp"

#include <webkit2/webkit2.h>

namespace velkor::shell::window {

WebKitMemoryPressureSettings* web_memory_pressure_settings() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(settings, static_cast<double>(kWebMemoryPollInterval.count()));
  return settings;
}

}  // namespace velkor::shell::window
