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
  const fs::path relative(entry);
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return refuse("absolute paths are not allowed; name a file inside the knowledge folder");
  }
  for (const auto& part : relative) {
    if (part == "..") return refuse("'..' is not allowed; name a file inside the knowledge folder");
  }
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return fail(VelkorError::io(fmt::format("knowledge folder {}: {}", root.string(), ec.message())));
  const fs::path target = fs::canonical(base / relative, ec);
  if (ec) return fail(VelkorError::io(fmt::format("knowledge file '{}': {}", entry, ec.message())));
  // Links are followed by canonical(): the file they end at must still lie inside the folder.
  const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end() || t == target.end()) return refuse("it leads outside the knowledge folder");
  if (!fs::is_regular_file(target, ec)) return refuse("not a regular file");
  return target;
}

}  // namespace velkor::workflow
