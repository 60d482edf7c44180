#include "workflow/knowledge_path.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace velkor::workflow {

namespace fs = std::filesystem;

Result<fs::path> confine_knowledge_path(const fs::path& root, std::string_view entry) {
  auto refuse = [&](std::string_view why) { return fail(VelkorError::io(fmt::format("knowledge path '{}' refused: {}", entry, why))); };
  if (entry.empty()) return refuse("empty");
  if (entry.find('\0') != std::string_view::npos) return refuse("it contains NUL");
  const fs::path named(entry);
  for (const auto& part : named) {
    if (part == "..") return refuse("'..' is not allowed; name a file inside the knowledge folder");
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail(VelkorError::io(fmt::format("knowledge folder {}: {}", root.string(), ec.message())));
  // A full path is the form the knowledge search names a document by; it must lead into the folder as a
  // relative one does.
  const bool absolute = named.is_absolute() || named.has_root_name() || named.has_root_directory();
  const fs::path target = fs::canonical(absolute ? named : base / named, ec);
  if (ec) return fail(VelkorError::io(fmt::format("knowledge file '{}': {}", entry, ec.message())));
  // Links are followed by canonical(): the file they end at must still lie inside the folder.
  const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end() || t == target.end()) {
    return refuse(absolute ? "absolute paths must name a file inside the knowledge folder" : "it leads outside the knowledge folder");
  }
  if (!fs::is_regular_file(target, ec)) return refuse("not a regular file");
  return target;
}

}  // namespace velkor::workflow
