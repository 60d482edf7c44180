/*
 * Turns the declared browser tools into one name-sorted table, built on first use and then shared
 * by the lookups and the mismatch check. Table rows carry only what the declarations say, so their
 * `built` stays false. A lookup by name fills that flag in on the copy it returns.
 */
#include "browser_tools/operations.hpp"

#include "browser_tools/definitions.hpp"
#include "browser_tools/page_ops.hpp"

#include <algorithm>
#include <vector>

namespace velkor::browser_tools {
namespace {

// Every declared browser tool with what its declaration says of its calls, in name order.
const std::vector<OperationRow>& rows() {
  // Static because the rows' names are views taken from these definitions, not copies, and must
  // not outlive them.
  static const std::vector<ToolDefinition> definitions = browser_tool_schemas();
  static const std::vector<OperationRow> all = [] {
    std::vector<OperationRow> out;
    for (const ToolDefinition& d : definitions) {
      const tools::ToolDeclaration declared = browser_declaration(d.function.name);
      out.push_back(OperationRow{
          .name = d.function.name,
          .row = BrowserOperationRow{.timeout = declared.timeout_rule, .read_only = declared.repeatable, .built = false}});
    }
    std::ranges::sort(out, {}, &OperationRow::name);
    return out;
  }();
  return all;
}

}  // namespace

std::span<const OperationRow> operation_table() { return rows(); }

std::optional<BrowserOperationRow> find_operation(std::string_view name) {
  const auto& all = rows();
  const auto it = std::ranges::find(all, name, &OperationRow::name);
  if (it == all.end()) return std::nullopt;
  BrowserOperationRow row = it->row;
  // Asked at each lookup, on the copy; the shared row is const and keeps false.
  row.built = is_built_operation(name);
  return row;
}

bool is_read_only_browser_tool(std::string_view name) {
  const auto found = find_operation(name);
  // An unknown name answers false, just like a tool that changes the page.
  return found && found->read_only;
}

std::vector<std::string> declaration_mismatches() {
  std::vector<DeclaredOperation> declared;
  for (const auto& row : rows()) {
    declared.push_back(DeclaredOperation{.tool = std::string(row.name), .operation = browser_declaration(row.name).operation});
  }
  return operation_mismatches(declared);
}

}  // namespace velkor::browser_tools
