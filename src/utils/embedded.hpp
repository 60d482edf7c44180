#pragma once
// Files compiled into the program at build time by velkor_embed_files (cmake/VelkorEmbed.cmake), which
// generates a header defining one EmbeddedFiles per set. Names are paths below the set's folder.

#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

struct EmbeddedFile {
  std::string_view name;   // `/`-separated path below the folder the set was embedded from
  std::string_view bytes;  // the file's exact bytes; a zero byte follows them in memory
};

class EmbeddedFiles {
 public:
  constexpr EmbeddedFiles(std::string_view set, std::span<const EmbeddedFile> files) : set_(set), files_(files) {}

  constexpr std::string_view set() const { return set_; }
  // In byte order of the names.
  constexpr std::span<const EmbeddedFile> all() const { return files_; }

  // For names fixed in code: a name that is not in the set is not a constant expression, so the build
  // fails at the line that asks for it.
  consteval std::string_view at(std::string_view name) const {
    for (const auto& file : files_) {
      if (file.name == name) return file.bytes;
    }
    throw "no embedded file has this name";
  }

  // For names known only at run time.
  [[nodiscard]] Result<std::string_view> find(std::string_view name) const {
    for (const auto& file : files_) {
      if (file.name == name) return file.bytes;
    }
    return std::unexpected(VelkorError::io("embedded files '" + std::string(set_) + "': no file named '" +
                                           std::string(name) + "'; add it to the set's folder and rebuild"));
  }

 private:
  std::string_view set_;
  std::span<const EmbeddedFile> files_;
};

}  // namespace velkor
