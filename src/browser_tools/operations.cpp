#include "browser_tools/operations.hpp"

#include "browser_tools/page_ops.hpp"

#include <algorithm>
#include <array>

namespace velkor::browser_tools {
namespace {

using Rule = BrowserTimeoutRule;

constexpr OperationRow row(std::string_view name, Rule rule, bool read_only) {
  return OperationRow{.name = name, .row = BrowserOperationRow{.timeout = rule, .read_only = read_only, .built = false}};
}

constexpr std::array kTable{
    row("browser_back", Rule::Navigation, false),
    row("browser_click", Rule::EffectVerify, false),
    row("browser_close", Rule::Standard, false),
    row("browser_cookies_get", Rule::Standard, true),
    row("browser_cookies_set", Rule::Standard, false),
    row("browser_drag_files", Rule::Standard, false),
    row("browser_evaluate", Rule::Standard, false),
    row("browser_exec", Rule::Standard, false),
    row("browser_extract", Rule::Standard, true),
    row("browser_forward", Rule::Navigation, false),
    row("browser_import_cookies", Rule::Standard, false),
    row("browser_list_downloads", Rule::Standard, true),
    row("browser_list_tabs", Rule::Standard, true),
    row("browser_navigate", Rule::Navigation, false),
    row("browser_new_tab", Rule::Standard, false),
    row("browser_press", Rule::EffectVerify, false),
    row("browser_screenshot", Rule::Standard, true),
    row("browser_scroll", Rule::Standard, false),
    row("browser_snapshot", Rule::Standard, true),
    row("browser_switch_tab", Rule::Standard, false),
    row("browser_type", Rule::EffectVerify, false),
    row("browser_upload_file", Rule::Standard, false),
    row("browser_wait_for", Rule::WaitFor, true),
};

}  // namespace

std::span<const OperationRow> operation_table() { return kTable; }

std::optional<BrowserOperationRow> find_operation(std::string_view name) {
  const auto it = std::ranges::find(kTable, name, &OperationRow::name);
  if (it == kTable.end()) return std::nullopt;
  BrowserOperationRow row = it->row;
  row.built = is_built_operation(name);
  return row;
}

bool is_read_only_browser_tool(std::string_view name) {
  const auto found = find_operation(name);
  return found && found->read_only;
}

}  // namespace velkor::browser_tools
