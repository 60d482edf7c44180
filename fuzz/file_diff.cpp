// The Diff tool's comparison of two files the model names: whatever the texts, the edit script turns the
// old lines into the new ones, and the unified diff is empty exactly when the texts are equal.
//
// Input: a context byte, then the old and the new text, split at the first 0x00 byte.

#include <string>

#include "file_tools/file_diff.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const std::size_t context = fuzz::take_choice(input) % 8;
  const std::size_t cut = input.find('\0');
  const std::string_view old_text = input.substr(0, cut);
  const std::string_view new_text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  const auto a = file_tools::split_terminated(old_text);
  const auto b = file_tools::split_terminated(new_text);
  std::size_t from_a = 0, from_b = 0;
  for (const auto& edit : file_tools::myers_diff(a, b)) {
    switch (edit.op) {
      case file_tools::EditOp::Equal:
        FUZZ_CHECK(edit.old_index == from_a && edit.new_index == from_b, "an equal line out of order");
        FUZZ_CHECK(a[edit.old_index] == b[edit.new_index], "lines called equal differ");
        ++from_a;
        ++from_b;
        break;
      case file_tools::EditOp::Delete:
        FUZZ_CHECK(edit.old_index == from_a, "a deleted line out of order");
        ++from_a;
        break;
      case file_tools::EditOp::Insert:
        FUZZ_CHECK(edit.new_index == from_b, "an inserted line out of order");
        ++from_b;
        break;
    }
  }
  FUZZ_CHECK(from_a == a.size() && from_b == b.size(), "the script does not cover both texts");
  const std::string hunks = file_tools::unified_hunks(old_text, new_text, context);
  FUZZ_CHECK(hunks.empty() == (old_text == new_text), "the diff's emptiness disagrees with the texts");
  return 0;
}
