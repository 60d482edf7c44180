#pragma once
// The OpenCode Go session id: one per installation, sent as "x-opencode-session" on every request to
// that provider.

#include <filesystem>
#include <mutex>
#include <string>

namespace velkor::llm {

inline constexpr const char* kOpencodeSessionHeader = "x-opencode-session";
inline constexpr const char* kOpencodeSessionFile = "opencode-session.txt";

// The id kept in one file: the trimmed content of the file, else a fresh UUID written there (a failed
// write is ignored; the id still holds for this object). Computed at the first call and kept; the
// application's services hold one over opencode-session.txt in the data directory.
class OpencodeSession {
 public:
  explicit OpencodeSession(std::filesystem::path file) : file_(std::move(file)) {}
  // opencode-session.txt in `data_dir`.
  static std::filesystem::path in_data_dir(const std::filesystem::path& data_dir) { return data_dir / kOpencodeSessionFile; }

  const std::filesystem::path& file() const { return file_; }
  const std::string& id() const;

 private:
  std::filesystem::path file_;
  mutable std::once_flag once_;
  mutable std::string id_;
};

// The computation behind it, on an explicit file.
std::string load_or_create_session_id(const std::filesystem::path& file);

}  // namespace velkor::llm
