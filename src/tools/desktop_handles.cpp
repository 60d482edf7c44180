#include "tools/desktop_handles.hpp"

namespace velkor::tools {
namespace {

RwLocked<std::shared_ptr<const DesktopToolFamily>>& family_slot() {
  static RwLocked<std::shared_ptr<const DesktopToolFamily>> slot;
  return slot;
}

}  // namespace

std::shared_ptr<BrowserClientSlot> shared_browser_client() {
  static const auto slot = std::make_shared<BrowserClientSlot>();
  return slot;
}

void set_desktop_tool_family(std::shared_ptr<const DesktopToolFamily> family) {
  *family_slot().lock() = std::move(family);
}

std::shared_ptr<const DesktopToolFamily> desktop_tool_family() { return *family_slot().read(); }

}  // namespace velkor::tools
