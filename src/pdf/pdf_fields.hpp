#pragma once
// What the PDF and document commands answer (and the hook and desktop status the same command area
// gives), and the descriptions they are written and typed for the pages from. An edit that writes a PDF
// answers a PdfOutput: the output path and the counts of that edit, each key present only for the edits that
// give it. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fields.hpp"

namespace velkor::pdf {

// The keys in the order every edit writes them; an edit sets the ones it answers.
struct PdfOutput {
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
  std::string path;
  std::uint64_t pages = 0;
};

struct PdfText {
  std::string path;
  std::uint64_t pages = 0;
  std::uint64_t extracted_pages = 0;
  bool truncated = false;  // the file has more pages than were read
  std::string text;
};

struct DocumentText {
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
  HookScript pre_tool_call;
  HookScript post_tool_call;
  HookScript on_session_start;
  HookScript on_session_end;
  std::string config_path;
};

struct DesktopStatus {
  bool connected = false;
  std::uint64_t tools_count = 0;
};

namespace pdf_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kOutputRec = record<PdfOutput>(
    "PdfOutput", "", field<Text>("output", &PdfOutput::output),
    field<Opt<U32>>("degrees", &PdfOutput::degrees, Presence::Option, Put::IfSet),
    field<Opt<U64>>("rotated_pages", &PdfOutput::rotated_pages, Presence::Option, Put::IfSet),
    field<Opt<U64>>("total_pages", &PdfOutput::total_pages, Presence::Option, Put::IfSet),
    field<Opt<U64>>("pages", &PdfOutput::pages, Presence::Option, Put::IfSet),
    field<Opt<U64>>("requested", &PdfOutput::requested, Presence::Option, Put::IfSet),
    field<Opt<U64>>("sources", &PdfOutput::sources, Presence::Option, Put::IfSet),
    field<Opt<U64>>("removed_objects", &PdfOutput::removed_objects, Presence::Option, Put::IfSet),
    field<Opt<U64>>("recompressed_streams", &PdfOutput::recompressed_streams, Presence::Option, Put::IfSet),
    field<Opt<U64>>("size_before", &PdfOutput::size_before, Presence::Option, Put::IfSet),
    field<Opt<U64>>("size_after", &PdfOutput::size_after, Presence::Option, Put::IfSet),
    field<Opt<U64>>("saved_bytes", &PdfOutput::saved_bytes, Presence::Option, Put::IfSet));

inline constexpr auto kPageCountRec = record<PdfPageCount>(
    "PdfPageCount", "", field<Text>("path", &PdfPageCount::path), field<U64>("pages", &PdfPageCount::pages));

inline constexpr auto kTextRec = record<PdfText>(
    "PdfText", "", field<Text>("path", &PdfText::path), field<U64>("pages", &PdfText::pages),
    field<U64>("extracted_pages", &PdfText::extracted_pages), field<Flag>("truncated", &PdfText::truncated),
    field<Text>("text", &PdfText::text));

inline constexpr auto kDocumentTextRec = record<DocumentText>(
    "DocumentText", "", field<Text>("path", &DocumentText::path), field<U64>("chars", &DocumentText::chars),
    field<Text>("text", &DocumentText::text));

inline constexpr auto kHookScriptRec = record<HookScript>(
    "HookScript", "", field<Text>("path", &HookScript::path), field<Flag>("exists", &HookScript::exists),
    field<Opt<U64>>("size_bytes", &HookScript::size_bytes));

inline constexpr auto kHooksStatusRec = record<HooksStatus>(
    "HooksStatus", "", field<Record<kHookScriptRec>>("pre_tool_call", &HooksStatus::pre_tool_call),
    field<Record<kHookScriptRec>>("post_tool_call", &HooksStatus::post_tool_call),
    field<Record<kHookScriptRec>>("on_session_start", &HooksStatus::on_session_start),
    field<Record<kHookScriptRec>>("on_session_end", &HooksStatus::on_session_end),
    field<Text>("config_path", &HooksStatus::config_path));

inline constexpr auto kDesktopStatusRec = record<DesktopStatus>(
    "DesktopStatus", "", field<Flag>("connected", &DesktopStatus::connected),
    field<U64>("tools_count", &DesktopStatus::tools_count));

}  // namespace pdf_fields

}  // namespace velkor::pdf
