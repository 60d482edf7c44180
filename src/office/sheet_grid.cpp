/*
 * Collects a sheet's non-empty cells in any order and lays them out as the rectangle spanned by
 * the outermost ones. When put() returns false, refusal() words the reason from the state put()
 * left behind. rows() checks that rectangle against the sheet's bounds, then against the shared
 * workbook tally, and allocates only once both hold. The free functions turn stored numbers into
 * cell text and find XML elements by unprefixed name.
 */
#include "office/sheet_grid.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>

#include "core/texts.hpp"
#include "office/spreadsheet.hpp"

namespace velkor::office::detail {

bool SheetGrid::put(std::uint64_t row, std::uint64_t col, std::string text) {
  if (text.empty()) return true;
  if (cells_.size() >= limits_.sheet_cells) return false;
  if (text.size() > limits_.text_bytes - std::min(text_bytes_, limits_.text_bytes)) {
    // One past the limit marks the text bound as the one broken: refusal() tests for it, and later
    // non-empty texts fail too, as no room is left.
    text_bytes_ = limits_.text_bytes + 1;
    return false;
  }
  text_bytes_ += text.size();
  cells_.push_back(Cell{row, col, std::move(text)});
  return true;
}

std::string SheetGrid::refusal() const {
  if (text_bytes_ > limits_.text_bytes) return render(TextCode::OfficeSheetTooMuchText, {fmt::format("{}", limits_.text_bytes)});
  return render(TextCode::OfficeSheetTooManyCells, {fmt::format("{}", limits_.sheet_cells)});
}

namespace {

// The count of indices from `first` to `last` as text (it may not fit 64 bits).
std::string span(std::uint64_t first, std::uint64_t last) {
  if (last - first == UINT64_MAX) return "18446744073709551616";
  return std::to_string(last - first + 1);
}

}  // namespace

std::expected<std::vector<std::vector<std::string>>, std::string> SheetGrid::rows() const {
  std::vector<std::vector<std::string>> out;
  if (cells_.empty()) return out;
  std::uint64_t top = UINT64_MAX, left = UINT64_MAX, bottom = 0, right = 0;
  for (const Cell& cell : cells_) {
    top = std::min(top, cell.row);
    left = std::min(left, cell.col);
    bottom = std::max(bottom, cell.row);
    right = std::max(right, cell.col);
  }
  // Spans are compared before adding one, which would wrap for a range reaching the largest index.
  const std::uint64_t height = bottom - top >= limits_.sheet_cells ? limits_.sheet_cells + 1 : bottom - top + 1;
  const std::uint64_t width = right - left >= limits_.sheet_cells ? limits_.sheet_cells + 1 : right - left + 1;
  // Dividing keeps height * width from overflowing, and height is at least 1 here. With a limit of
  // 10, 4 rows by 3 columns are refused because 3 > 10 / 4 = 2.
  if (height > limits_.sheet_cells || width > limits_.sheet_cells / height) {
    return std::unexpected(render(TextCode::OfficeSheetAreaTooLarge,
                                  {fmt::format("{}", span(top, bottom)), fmt::format("{}", span(left, right)),
                                   fmt::format("{}", limits_.sheet_cells)}));
  }
  if (book_ != nullptr) {
    if (height * width > limits_.book_cells - std::min(book_->cells, limits_.book_cells)) {
      return std::unexpected(render(TextCode::OfficeBookTooManyCells, {fmt::format("{}", limits_.book_cells)}));
    }
    if (text_bytes_ > limits_.book_text_bytes - std::min(book_->text_bytes, limits_.book_text_bytes)) {
      return std::unexpected(render(TextCode::OfficeBookTooMuchText, {fmt::format("{}", limits_.book_text_bytes)}));
    }
    // Charged only after both checks passed, with the rectangle's blank cells included. A second
    // rows() call on the same grid would charge the workbook again.
    book_->cells += height * width;
    book_->text_bytes += text_bytes_;
  }
  out.assign(static_cast<std::size_t>(height), std::vector<std::string>(static_cast<std::size_t>(width)));
  // Cells are written in put() order, so the last text given for a position wins.
  for (const Cell& cell : cells_) out[cell.row - top][cell.col - left] = cell.text;
  return out;
}

std::string number_text(std::string_view raw) {
  double value = 0;
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // The whole text must parse as a number: "1e3" becomes 1000, while "12abc" or "+5" stays as it
  // is.
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::string(raw);
  return format_number(value);
}

std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  // "table:table-row" gives "table-row"; the view points into the node's own name.
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return name;
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (local_name(child) == name) return child;
  }
  return {};
}

}  // namespace velkor::office::detail
