#pragma once
// The OpenCode Go session id: one per installation, sent as "x-opencode-session" on every request to
// that provider.

#include <filesystem>
#include <string>

namespace velkor::llm {

inline constexpr const char* kOpencodeSessionHeader = "x-opencode-session";
inline constexpr const char* kOpencodeSessionFile = "opencode-session.txt";

// The process-wide id, computed once: the trimmed content of opencode-session.txt in the data directory,
// else a fresh UUID written there (a failed write is ignored; the id still holds for this run).
const std::string& opencode_session_id();

// The computation behind it, on an explicit file.
std::string load_or_create_session_id(const std::filesystem::path& file);

}  // namespace velkor::llm
