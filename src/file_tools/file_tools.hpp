#pragma once
// The file, directory, search, diff and shell tools: what they need from the application and the one
// routine that registers their handlers over the tool library's stand-ins.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "utils/guarded_places.hpp"

namespace velkor {
class ServiceBridges;
}

namespace velkor::tools {
class ToolRegistry;
class BackgroundTaskRegistry;
}  // namespace velkor::tools

namespace velkor::file_tools {

// What a call is about to do with a path, for the security guard.
enum class PathAccess { Read, Write };

// The security guard's verdict on a canonical path: empty when allowed, else the refusal the model reads.
using PathGuard = std::function<std::expected<void, std::string>(const std::filesystem::path& path, PathAccess access)>;

// The readers and writers of office documents, PDFs, spreadsheets and decks, provided by the document
// area. Every member may be left empty; the tools then refuse those files with kDocumentReaderMissing.
// Paths handed over are resolved and checked already.
struct DocumentReaders {
  // Any document other than a spreadsheet: nullopt when the path is no document this reader takes (the
  // file is then read as plain text); else its markdown text or the reader's one-line failure message.
  // `shown` is the path as the model wrote it, which the text and the messages name and whose extension
  // tells the kind; `bridges` are the call's service bridges (the shell's PDF text extractor and
  // renderer), null when none; `stop` is the call's, stopped when its time is over (a long read then ends).
  std::function<std::optional<std::expected<std::string, std::string>>(
      const std::filesystem::path& path, std::string_view shown, const ServiceBridges* bridges, std::stop_token stop)>
      read_office;
  // A spreadsheet (.xlsx) as markdown, or the error text.
  std::function<std::expected<std::string, std::string>(const std::filesystem::path& path)> read_xlsx;
  // Writes text into a spreadsheet's sheet.
  std::function<std::expected<void, std::string>(const std::filesystem::path& path, std::string_view text,
                                                 std::string_view sheet)>
      write_xlsx;
  // Replaces cell text in a spreadsheet (first occurrence, or all).
  std::function<std::expected<void, std::string>(const std::filesystem::path& path, std::string_view old_text,
                                                 std::string_view new_text, bool replace_all)>
      edit_xlsx;
};

inline constexpr std::string_view kDocumentReaderMissing = "document reader not available";

// Tunables with the product's values; tests shorten them.
struct ShellTiming {
  std::chrono::milliseconds poll{150};
  std::chrono::milliseconds kill_check{25};
  int kill_checks = 20;
  // Bytes of each stream a run keeps in memory for its answer; the log file has the whole output.
  std::size_t buffer_cap = std::size_t{4} << 20;
  // Kept free before the registry stops waiting for the call (at most; a tenth of a shorter call's time),
  // so that a command still running then is answered by the shell (handed to the background, or ended)
  // within the call's time.
  std::chrono::milliseconds answer_margin{2000};
};

struct FileToolServices {
  // The active project folder (the user's preference); blank: the working directory. Read at each call.
  std::function<std::string()> project_dir;
  // Empty: every path passes.
  PathGuard guard;
  DocumentReaders documents;
  // The ledger of shell processes; null: the shell tool refuses to run.
  std::shared_ptr<tools::BackgroundTaskRegistry> ledger;
  // The most a code formatter may take after an edit before it is stopped.
  std::chrono::milliseconds formatter_timeout{20'000};
  ShellTiming shell;
  // The places the shell's sandbox keeps from commands; empty: those the environment names.
  std::function<guarded::Places()> guarded_places;
};

// Replaces the handlers of Read, Write, Append, Edit, Delete, Rename, Copy, CreateDir, RemoveDir, ListDir,
// FilesInfo, Glob, Grep, Diff and system_shell with the real ones (schemas from the tool definitions).
void register_file_tools(tools::ToolRegistry& registry, FileToolServices services);

}  // namespace velkor::file_tools
