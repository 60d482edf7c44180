#pragma once
// The spec files as compiled into the program (generated sources); read only by tool_specs.cpp and tests.

#include <cstddef>

namespace velkor::tools::detail {

struct EmbeddedSpecFile {
  const char* name;  // the file name, e.g. "file_tools.json"
  const unsigned char* data;
  std::size_t size;  // without the terminating zero the generator appends
};

// kEmbeddedSpecFileCount entries in file-name order, then one all-null entry.
extern const EmbeddedSpecFile kEmbeddedSpecFiles[];
extern const std::size_t kEmbeddedSpecFileCount;

}  // namespace velkor::tools::detail
