#pragma once
// What the PDF and document commands answer (and the hook and desktop status the same command area
// gives). An edit that writes a PDF answers a PdfOutput: the output path and the counts of that edit, each
// key present only for the edits that give it. Each is written for the page by its description in
// pdf_fields.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::pdf {

// The keys in the order every edit writes them; an edit sets the ones it answers.
struct PdfOutput {
  static constexpr std::string_view kCommandTypeName = "PdfOutput";
  std::string output;
  std::optional<std::uint32_t> degrees;
  std::optional<std::uint64_t> rotated_pages;
  std::optional<std::uint64_t> total_pages;
  std::optional<std::uint64_t> pages;
  std::optional<std::uint64_t> requested;
  std::optional<std::uint64_t> sources;
  std::optional<std::uint64_t> removed_objects;
  std::optional<std::uint64_t> recompressed_streams;
  std::optional<std::uint64_t> size_before;
  std::optional<std::uint64_t> size_after;
  std::optional<std::uint64_t> saved_bytes;
};

struct PdfPageCount {
  static constexpr std::string_view kCommandTypeName = "PdfPageCount";
  std::string path;
  std::uint64_t pages = 0;
};

struct PdfText {
  static constexpr std::string_view kCommandTypeName = "PdfText";
  std::string path;
  std::uint64_t pages = 0;
  std::uint64_t extracted_pages = 0;
  bool truncated = false;  // the file has more pages than were read
  std::string text;
};

struct DocumentText {
  static constexpr std::string_view kCommandTypeName = "DocumentText";
  std::string path;
  std::uint64_t chars = 0;
  std::string text;
};

// A hook script where the hook file names it, or where it is looked for by default.
struct HookScript {
  std::string path;
  bool exists = false;
  std::optional<std::uint64_t> size_bytes;  // null when it is missing or unreadable
};

struct HooksStatus {
  static constexpr std::string_view kCommandTypeName = "HooksStatus";
  HookScript pre_tool_call;
  HookScript post_tool_call;
  HookScript on_session_start;
  HookScript on_session_end;
  std::string config_path;
};

struct DesktopStatus {
  static constexpr std::string_view kCommandTypeName = "DesktopStatus";
  bool connected = false;
  std::uint64_t tools_count = 0;
};

// In the order and with the keys their descriptions give.
void to_json(Json& j, const PdfOutput& answer);
void to_json(Json& j, const PdfPageCount& answer);
void to_json(Json& j, const PdfText& answer);
void to_json(Json& j, const DocumentText& answer);
void to_json(Json& j, const HooksStatus& answer);
void to_json(Json& j, const DesktopStatus& answer);

}  // namespace velkor::pdf
