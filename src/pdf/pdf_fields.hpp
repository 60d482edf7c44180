/*
 * Lists, for each answer struct, the keys it is written under, the kind of each value and the
 * member it comes from. The overloads in pdf_answers.cpp name these constants as template
 * arguments of write_record, so they have to be constant expressions. The order of the lines is
 * the order of the keys. The using lines sit inside pdf_fields so that short names such as Text
 * and Flag stay out of velkor::pdf.
 */
#pragma once
// The descriptions the PDF, document and status answers (pdf_answers.hpp) are written and typed for the
// pages from. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "pdf/pdf_answers.hpp"

namespace velkor::pdf {

namespace pdf_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// Put::IfSet leaves out the key of an empty optional, so one record serves every edit: a rotation
// sets output, degrees, rotated_pages and total_pages and gives those four keys, while a merge
// gives output, pages and sources.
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

// size_bytes has no Put::IfSet, unlike the counts of PdfOutput: its key stays and holds null when
// there is no size. This record must come before kHooksStatusRec, which uses it as a template
// argument.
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
