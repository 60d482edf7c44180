#pragma once
// A database file damaged the way a failing disk damages one: the b-tree page that holds one row of a table
// made unreadable, so that SQLite answers SQLITE_CORRUPT to every statement that reaches that page, and only
// to those. The file is changed while no connection has it open (the test drops its Database first).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace velkor::store::testing {

namespace broken_page_detail {

inline std::uint32_t be(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

// SQLite's variable-length integer: up to eight bytes of seven bits, a ninth of eight.
inline std::int64_t varint(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    const auto b = static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    if (i == 8) return static_cast<std::int64_t>((v << 8) | b);
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) break;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace broken_page_detail

// Walks the table b-tree rooted at page `root` of `file` down to the leaf that holds `rowid` and overwrites
// that page's type byte. Answers the damaged page's number, nothing when the walk finds no such leaf.
inline std::optional<std::uint32_t> break_page_of_row(const std::filesystem::path& file, std::uint32_t root,
                                                      std::int64_t rowid) {
  using namespace broken_page_detail;
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (bytes.size() < 100) return std::nullopt;
  std::size_t page_size = be(bytes, 16, 2);
  if (page_size == 1) page_size = 65536;
  std::uint32_t page = root;
  for (int depth = 0; depth < 32; ++depth) {
    const std::size_t start = (static_cast<std::size_t>(page) - 1) * page_size;
    const std::size_t header = start + (page == 1 ? 100 : 0);
    if (header + 12 > bytes.size()) return std::nullopt;
    const auto type = static_cast<unsigned char>(bytes[header]);
    if (type == 0x0d) {  // a table leaf
      bytes[header] = 0x01;  // no page type SQLite knows
      std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      out.seekp(static_cast<std::streamoff>(header));
      out.put(bytes[header]);
      if (!out.flush()) return std::nullopt;
      return page;
    }
    if (type != 0x05) return std::nullopt;  // not a table's interior page
    // Each cell: a child page, then the largest rowid under it; rows above every key are under the rightmost.
    const std::uint32_t cells = be(bytes, header + 3, 2);
    std::uint32_t next = be(bytes, header + 8, 4);
    for (std::uint32_t i = 0; i < cells; ++i) {
      const std::size_t cell = start + be(bytes, header + 12 + 2 * i, 2);
      if (rowid <= varint(bytes, cell + 4)) {
        next = be(bytes, cell, 4);
        break;
      }
    }
    page = next;
  }
  return std::nullopt;
}

}  // namespace velkor::store::testing
