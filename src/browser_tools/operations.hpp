#pragma once
// The table of the browser operations: one row per browser tool name, with its time-out rule and whether
// it only reads the page (repeated once after a reconnect). Rows whose operation is not built yet are
// unknown to the entry and not offered to the model (see page_ops.hpp for those that are).

#include <optional>
#include <span>
#include <string_view>

#include "browser_tools/entry.hpp"

namespace velkor::browser_tools {

struct OperationRow {
  std::string_view name;
  BrowserOperationRow row;
};

// Every browser tool name, in name order.
std::span<const OperationRow> operation_table();
// The row of that name; none for a name that is not a browser tool.
std::optional<BrowserOperationRow> find_operation(std::string_view name);
// Whether the tool only reads the browser (screenshot, page map, extraction, tab and download lists,
// waiting, reading cookies), so running it twice changes nothing.
bool is_read_only_browser_tool(std::string_view name);

}  // namespace velkor::browser_tools
