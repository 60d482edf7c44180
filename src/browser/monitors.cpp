#include "browser/monitors.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace velkor {

Result<std::vector<MonitorSize>> list_monitors() {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, &screen_number), &xcb_disconnect);
  if (xcb_connection_has_error(conn.get()) != 0) return fail(VelkorError::io("cannot open the X display"));
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return fail(VelkorError::io("the X display has no such screen"));
  const xcb_window_t root = screens.data->root;

  auto cookie = xcb_randr_get_monitors(conn.get(), root, 1);
  xcb_generic_error_t* error = nullptr;
  std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> reply(
      xcb_randr_get_monitors_reply(conn.get(), cookie, &error), &std::free);
  if (error != nullptr) {
    std::free(error);
    return fail(VelkorError::io("RandR did not list the monitors"));
  }
  if (!reply) return fail(VelkorError::io("RandR did not list the monitors"));
  std::vector<MonitorSize> out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    out.push_back({it.data->width, it.data->height});
  }
  return out;
}

}  // namespace velkor
