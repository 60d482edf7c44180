/*
 * Locates a module's file, opens it and looks up its entry symbol, with each failure returned as
 * text for the user. `find_module` runs `module_file` first, then `module_entry` through
 * `open_module`, which calls the function found.
 */
#include "utils/module_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "utils/paths.hpp"

namespace velkor::detail {

std::expected<void*, std::string> module_entry(const std::filesystem::path& file, const ModuleKind& kind) {
  // RTLD_NOW binds functions here, so an unresolved one is reported as a load failure instead of
  // ending the process at its first call.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{}无法加载：{}", kind.name, why != nullptr ? why : file.string()));
  }
  void* entry = ::dlsym(handle, kind.entry);
  if (entry == nullptr) return std::unexpected(fmt::format("{}无法加载：{} 缺少入口", kind.name, file.string()));
  return entry;
}

std::string module_of_another_build(const std::filesystem::path& file, const ModuleKind& kind) {
  return fmt::format("{}无法加载：{} 与本程序不是同一次构建", kind.name, file.string());
}

std::expected<std::filesystem::path, std::string> module_file(const ModuleKind& kind, const char* built) {
  std::vector<std::filesystem::path> candidates;
  if (auto exe = executable_path()) candidates.push_back(exe->parent_path() / kind.file);
  if (built != nullptr) candidates.emplace_back(built);
  std::string looked;
  for (const auto& p : candidates) {
    // Only readability decides: when a readable file then fails to load, the next candidate is not
    // tried.
    if (::access(p.c_str(), R_OK) == 0) return p;
    looked += (looked.empty() ? "" : ", ") + p.string();
  }
  return std::unexpected(fmt::format("{}缺失（未找到 {}：{}）", kind.name, kind.file, looked));
}

}  // namespace velkor::detail
