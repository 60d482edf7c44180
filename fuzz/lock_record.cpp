// The automation lock file as another process (or a damaged disk) left it: whatever it holds, reading it
// gives a record or nothing, and a record read back from its own line is the same record.

#include <fstream>
#include <string>

#include "core/automation_lock.hpp"
#include "fuzz_check.hpp"
#include "mem_file.hpp"
#include "temp_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const fuzz::MemFile file(fuzz::as_text(data, size));
  if (!file.ok()) return 0;
  const auto record = read_lock_record(file.path());
  if (!record) return 0;
  const auto again_path = fuzz::temp_folder() / "automation.lock";
  {
    std::ofstream out(again_path, std::ios::binary | std::ios::trunc);
    out << record->to_json_line();
  }
  const auto again = read_lock_record(again_path);
  FUZZ_CHECK(again.has_value() && *again == *record, "a record does not read back from its own line");
  return 0;
}
