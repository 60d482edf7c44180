#pragma once
// The bounds every reader of outside documents keeps, so a small crafted file cannot make it allocate
// without end (a zip bomb, a sheet whose used range spans a million rows by sixteen thousand columns).

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velkor::office {

struct ReadLimits {
  // Most bytes one zip member may decompress to.
  std::uint64_t member_bytes = std::uint64_t{256} << 20;
  // Most bytes all members read from one archive may decompress to together.
  std::uint64_t archive_bytes = std::uint64_t{1} << 30;
  // Highest decompressed-to-compressed ratio of a member larger than ratio_floor_bytes. Office XML
  // compresses some tens of times; a deflate bomb reaches a thousand.
  std::uint64_t max_ratio = 200;
  std::uint64_t ratio_floor_bytes = std::uint64_t{1} << 20;
  // Most cells of one sheet's used range (rows times columns).
  std::uint64_t sheet_cells = std::uint64_t{4} << 20;
  // Most bytes of text one sheet's cells hold together, and one workbook's shared strings: a row repeated a
  // million times, or ten million shared strings, hold gigabytes from a few kilobytes of file.
  std::uint64_t text_bytes = std::uint64_t{64} << 20;
  // The same two for all the sheets of one workbook together: forty sheets of a few bytes, each naming a
  // cell far from its first, hold forty used ranges at the sheet's bound.
  std::uint64_t book_cells = std::uint64_t{8} << 20;
  std::uint64_t book_text_bytes = std::uint64_t{128} << 20;
  // Most bytes of a document's text once laid out: a table is padded to its widest row, a sheet's columns to
  // their widest cell, so a row of many cells above many short rows, or one long cell above a long column,
  // lays out as terabytes of padding from a few kilobytes of file.
  std::uint64_t layout_bytes = std::uint64_t{256} << 20;
  // Largest PDF file read into memory.
  std::uint64_t pdf_bytes = std::uint64_t{256} << 20;
  // The .xls reader runs as a child process within these: the memory it may map beyond what it maps at
  // start, its processor time, the time it may take in all, and the most bytes of its answer.
  std::uint64_t xls_memory_bytes = std::uint64_t{1} << 30;
  std::uint32_t xls_cpu_seconds = 30;
  std::chrono::milliseconds xls_wall{60'000};
  std::uint64_t xls_answer_bytes = std::uint64_t{256} << 20;
};

}  // namespace velkor::office
