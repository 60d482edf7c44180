#pragma once
// One office reader over the input as a file: whatever the bytes, it answers text or a message, never
// crashes, keeps to the limits given, and its text is valid UTF-8.

#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "office/readers.hpp"
#include "utils/utf8.hpp"

namespace velkor::fuzz {

inline void check_office_read(const std::uint8_t* data, std::size_t size,
                              office::detail::Read (*reader)(const office::detail::Source&, const office::ReadLimits&)) {
  const MemFile file(as_text(data, size));
  if (!file.ok()) return;
  office::ReadLimits limits;
  limits.member_bytes = 8 << 20;
  limits.pdf_bytes = 8 << 20;
  limits.sheet_cells = 1 << 16;
  const std::string path(file.path());
  const auto read = reader(office::detail::Source{.file = path, .shown = path}, limits);
  FUZZ_CHECK(read || !read.error().empty(), "a failure without a message");
  if (read) FUZZ_CHECK(is_valid_utf8(read->text), "the text is not UTF-8");
}

}  // namespace velkor::fuzz
