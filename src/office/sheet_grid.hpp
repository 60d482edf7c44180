#pragma once
// Gathering a sheet's non-empty cells and turning them into the rows of its used range (this library's
// own header).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "office/limits.hpp"
#include "office/spreadsheet.hpp"

namespace pugi {
class xml_node;
}

namespace velkor::office::detail {

class SheetGrid {
 public:
  // With a tally, the sheet is one of a workbook's and rows() draws on the workbook's bounds too.
  explicit SheetGrid(const ReadLimits& limits, BookTally* book = nullptr) : limits_(limits), book_(book) {}
  // Empty texts are not kept. False once more non-empty cells came than any used range may hold, or more
  // bytes of text than the limits allow; refusal() then says which.
  bool put(std::uint64_t row, std::uint64_t col, std::string text);
  std::string refusal() const;
  // The used range, checked against the sheet's bounds and then against what the workbook has left before
  // it is made (its cells and text then count as the workbook's).
  std::expected<std::vector<std::vector<std::string>>, std::string> rows() const;

 private:
  struct Cell {
    std::uint64_t row;
    std::uint64_t col;
    std::string text;
  };
  ReadLimits limits_;
  BookTally* book_ = nullptr;
  std::vector<Cell> cells_;
  std::uint64_t text_bytes_ = 0;
};

// A stored number as its cell text (format_number); text that is no number as it stands.
std::string number_text(std::string_view raw);

// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node);
// The first child element of that local name (an empty node when there is none).
pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name);

}  // namespace velkor::office::detail
