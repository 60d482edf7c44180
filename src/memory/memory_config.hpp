#pragma once
// The memory folder: where tenets.json lives. The application takes it from its data folder
// (DataFolder::memory()); get_memory_config() is the stand-alone readers' choice, fixed at first use.

#include <filesystem>

namespace velkor::memory {

struct MemoryConfig {
  std::filesystem::path base_dir;

  // VELKOR_MEMORY_DIR when set (used as given, even empty), else `velkor/memory` in the OS data directory
  // (the working directory when there is none). Creates the folder; a failure is logged, not returned.
  static MemoryConfig from_env();
};

// The process's configuration, made by from_env() on the first call; later changes of the environment
// have no effect.
const MemoryConfig& get_memory_config();

}  // namespace velkor::memory
