#pragma once
// Modules of this program: a feature whose libraries are heavy (an image library and its codecs, poppler,
// OpenCV) is built as a shared module beside the executable and opened the first time the feature is used,
// so none of those libraries is loaded, relocated and searched at every start. A module exports one
// function answering its table of entry points; every table starts with its version and a fingerprint of
// the sizes of what crosses it, so a module left from another build is refused instead of called. A module
// that is missing or does not load makes its feature answer why; nothing else of the program depends on it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace velkor {

struct ModuleKind {
  const char* name;   // as the user reads it in a failure, e.g. "图片处理组件"
  const char* file;   // the module's file name beside the executable
  const char* entry;  // its one exported function, answering the table
  int version;        // this build's table version and fingerprint
  std::size_t shapes;
};

namespace detail {
// Opens `file` (never closed: the libraries behind a module keep threads and globals for the process's
// life) and finds its entry, or says why not.
[[nodiscard]] std::expected<void*, std::string> module_entry(const std::filesystem::path& file, const ModuleKind& kind);
[[nodiscard]] std::string module_of_another_build(const std::filesystem::path& file, const ModuleKind& kind);
// The first readable of: beside the executable (the installed layout, and the program in its build folder),
// then `built`, where this build wrote it (for tests and benches, whose executables live elsewhere; may be
// null); else the places looked in.
[[nodiscard]] std::expected<std::filesystem::path, std::string> module_file(const ModuleKind& kind, const char* built);
}  // namespace detail

// The table of the module at `file`, checked to be of this build, or why not.
template <typename Table>
[[nodiscard]] std::expected<const Table*, std::string> open_module(const std::filesystem::path& file,
                                                                   const ModuleKind& kind) {
  auto entry = detail::module_entry(file, kind);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const Table* table = reinterpret_cast<const Table* (*)()>(*entry)();
  if (table == nullptr || table->version != kind.version || table->shapes != kind.shapes) {
    return std::unexpected(detail::module_of_another_build(file, kind));
  }
  return table;
}

// The module of `kind` where the program keeps it (beside the executable, else at `built`), opened.
template <typename Table>
[[nodiscard]] std::expected<const Table*, std::string> find_module(const ModuleKind& kind, const char* built) {
  auto file = detail::module_file(kind, built);
  if (!file) return std::unexpected(std::move(file.error()));
  return open_module<Table>(*file, kind);
}

}  // namespace velkor
