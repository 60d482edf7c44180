/*
 * Settles the memory folder by asking memory_dir() for the path, trying to create it, and keeping
 * the outcome for the whole process.
 */
#include "memory/memory_config.hpp"

#include <cstdlib>
#include <system_error>

#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "utils/fs.hpp"

namespace velkor::memory {

MemoryConfig MemoryConfig::from_env() {
  MemoryConfig config;
  config.base_dir = memory_dir();
  // Read just to choose the log wording; the path is already set.
  const char* env = std::getenv("VELKOR_MEMORY_DIR");
  if (env != nullptr && is_valid_utf8(env)) {
    VLOG_INFO("[MemoryConfig] using VELKOR_MEMORY_DIR={}", config.base_dir.string());
  } else {
    VLOG_INFO("[MemoryConfig] using default path={}", config.base_dir.string());
  }
  std::error_code ec;
  if (!config.base_dir.empty()) create_data_dirs(config.base_dir, ec);
  if (ec) VLOG_WARN("[MemoryConfig] failed to create base dir: {}", ec.message());
  return config;
}

const MemoryConfig& get_memory_config() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const MemoryConfig config = [] {
    VLOG_DEBUG("[MemoryConfig] auto-initializing from env");
    return MemoryConfig::from_env();
  }();
  return config;
}

}  // namespace velkor::memory
