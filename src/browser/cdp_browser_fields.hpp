#pragma once
// The description of a debuggable browser as detect_cdp_browsers answers it (cdp_detection.hpp): written
// and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "browser/cdp_detection.hpp"
#include "core/json_fields.hpp"

namespace velkor::browser::cdp_browser_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// pages holds the titles of the browser's open pages; user_data_dir is null where the profile is not known.
inline constexpr auto kDetectedRec = record<DetectedBrowser>(
    "DetectedBrowser", "", field<Text>("name", &DetectedBrowser::name),
    field<Text>("exe_path", &DetectedBrowser::exe_path), field<U16>("port", &DetectedBrowser::port),
    field<Text>("url", &DetectedBrowser::url), field<Text>("version", &DetectedBrowser::version),
    field<List<Text>>("pages", &DetectedBrowser::pages),
    field<Opt<Text>>("user_data_dir", &DetectedBrowser::user_data_dir));

}  // namespace velkor::browser::cdp_browser_fields
