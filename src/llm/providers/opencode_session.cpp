#include "llm/providers/opencode_session.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "text/unicode.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/uuid.hpp"

namespace velkor::llm {

std::string load_or_create_session_id(const std::filesystem::path& file) {
  if (auto content = read_text_file(file)) {
    const std::string_view id = text::trim(*content);
    if (!id.empty()) return std::string(id);
  }
  std::string id = new_uuid_v4();
  std::error_code ec;
  create_data_dirs(file.parent_path(), ec);
  // A session id that cannot be kept still serves this run; the next run makes another.
  if (auto written = write_file_atomic(file, id); !written) {
    VLOG_WARN("[opencode] could not save the session id to {}: {}", file.string(), written.error().to_string());
  }
  return id;
}

const std::string& OpencodeSession::id() const {
  std::call_once(once_, [this] { id_ = load_or_create_session_id(file_); });
  return id_;
}

}  // namespace velkor::llm
