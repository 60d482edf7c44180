#pragma once
// A test window counts as shown once the window manager maps it, which can come before the window list
// (_NET_CLIENT_LIST) names it with its title: the catalogue tests wait for the list itself.

#include <cstdint>
#include <string>

#include "desktop/linux_window.hpp"
#include "support/wait_until.hpp"

namespace velkor::semantic_desktop::testing {

inline bool listed_with_title(std::uint32_t hwnd, const std::string& title) {
  return velkor::testing::wait_until([&] {
    const auto list = desktop::windows_list();
    if (!list) return false;
    for (const Json& r : list->value("result", Json::array())) {
      if (r.value("hwnd", std::int64_t{0}) == static_cast<std::int64_t>(hwnd) && r.value("title", "") == title) {
        return true;
      }
    }
    return false;
  });
}

}  // namespace velkor::semantic_desktop::testing
