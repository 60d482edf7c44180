#pragma once
// The browser operations as their tools declare them (definitions/browser_tools.json): one row per
// declared browser tool, with its time-out rule and whether it only reads the page (repeated once after a
// reconnect). Rows whose operation is not built are unknown to the entry and not offered to the model
// (page_ops.hpp carries the operations out).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Where the declared tools and the operations part (a tool without an operation, an operation without a
// declaration), one line each; empty when they name the same tools.
std::vector<std::string> declaration_mismatches();

}  // namespace velkor::browser_tools
