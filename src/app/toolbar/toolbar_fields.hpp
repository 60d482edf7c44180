#pragma once
// What the window's small modules answer (the program's version, the updater, dropped files, the capture overlay, the platform
// permission report), and the description each answer is written from; the page's types come from the
// same descriptions. The handlers live in the window shell, which the type generator may not include, so
// their answers are described here. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_records.hpp"
#include "core/json_fields.hpp"

namespace velkor::app::toolbar_answers {

// The running version and, when a newer one is offered, its version and notes.
struct UpdateCheck {
  bool available = false;
  std::string current;
  std::optional<std::string> version;
  std::optional<std::string> notes;
};

// The program's name, version and identifier.
struct AppVersion {
  std::string name;
  std::string version;
  std::string identifier;
};

// Where the downloaded program was written.
struct UpdateInstalled {
  std::string path;
};

// A file dropped on the window, as saved: its path and the cleaned name asked for.
struct DroppedFile {
  std::string path;
  std::string name;
};

// The open capture: its number, its mode and the screen picture as a PNG data URL.
struct CaptureSession {
  std::uint64_t capture = 0;
  std::string mode;
  std::string background;
};

// A confirmed selection: the saved picture, the region in screen pixels and the picture as a data URL.
struct CaptureSelection {
  std::string path;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::string base64;
};

struct CaptureRegion {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// How a capture ended, in one of four forms: cancelled; saved to the desktop (saved_only, path); a colour
// picked (color_rgb, hex, x, y); a region chosen (path, region, base64, null when the page sent none).
struct CaptureResult {
  std::optional<bool> cancelled;
  std::optional<bool> saved_only;
  std::optional<std::vector<std::uint8_t>> color_rgb;
  std::optional<std::string> hex;
  std::optional<std::int32_t> x, y;
  std::optional<std::string> path;
  std::optional<CaptureRegion> region;
  std::optional<std::optional<std::string>> base64;
};

// The platform permission report is app/ui_records.hpp's.
using PermissionItem = ::velkor::app::PermissionItem;
using PermissionReport = ::velkor::app::MacosPermissionReport;

namespace fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kUpdateCheckRec = record<UpdateCheck>(
    "UpdateCheck", "", field<Flag>("available", &UpdateCheck::available), field<Text>("current", &UpdateCheck::current),
    field<Opt<Text>>("version", &UpdateCheck::version, Presence::Default, Put::IfSet),
    field<Opt<Text>>("notes", &UpdateCheck::notes, Presence::Default, Put::IfSet));

inline constexpr auto kAppVersionRec =
    record<AppVersion>("AppVersion", "", field<Text>("name", &AppVersion::name),
                       field<Text>("version", &AppVersion::version), field<Text>("identifier", &AppVersion::identifier));

inline constexpr auto kUpdateInstalledRec =
    record<UpdateInstalled>("UpdateInstalled", "", field<Text>("path", &UpdateInstalled::path));

inline constexpr auto kDroppedFileRec = record<DroppedFile>(
    "DroppedFile", "", field<Text>("path", &DroppedFile::path), field<Text>("name", &DroppedFile::name));

inline constexpr auto kCaptureSessionRec = record<CaptureSession>(
    "CaptureSession", "", field<U64>("capture", &CaptureSession::capture), field<Text>("mode", &CaptureSession::mode),
    field<Text>("background", &CaptureSession::background));

inline constexpr auto kCaptureSelectionRec = record<CaptureSelection>(
    "CaptureSelection", "", field<Text>("path", &CaptureSelection::path), field<U32>("x", &CaptureSelection::x),
    field<U32>("y", &CaptureSelection::y), field<U32>("width", &CaptureSelection::width),
    field<U32>("height", &CaptureSelection::height), field<Text>("base64", &CaptureSelection::base64));

inline constexpr auto kCaptureRegionRec = record<CaptureRegion>(
    "CaptureRegion", "", field<I32>("x", &CaptureRegion::x), field<I32>("y", &CaptureRegion::y),
    field<U32>("width", &CaptureRegion::width), field<U32>("height", &CaptureRegion::height));

constexpr auto kIfSet = Put::IfSet;
constexpr auto kMayLack = Presence::Default;

inline constexpr auto kCaptureResultRec = record<CaptureResult>(
    "CaptureResult", "", field<Opt<Flag>>("cancelled", &CaptureResult::cancelled, kMayLack, kIfSet),
    field<Opt<Flag>>("saved_only", &CaptureResult::saved_only, kMayLack, kIfSet),
    field<Opt<List<U8>>>("color_rgb", &CaptureResult::color_rgb, kMayLack, kIfSet),
    field<Opt<Text>>("hex", &CaptureResult::hex, kMayLack, kIfSet),
    field<Opt<I32>>("x", &CaptureResult::x, kMayLack, kIfSet), field<Opt<I32>>("y", &CaptureResult::y, kMayLack, kIfSet),
    field<Opt<Text>>("path", &CaptureResult::path, kMayLack, kIfSet),
    field<Opt<Record<kCaptureRegionRec>>>("region", &CaptureResult::region, kMayLack, kIfSet),
    field<Opt<Opt<Text>>>("base64", &CaptureResult::base64, kMayLack, kIfSet));

inline constexpr auto kPermissionItemRec = record<PermissionItem>(
    "PlatformPermissionItem", "", field<Text>("id", &PermissionItem::id),
    field<Text>("status", &PermissionItem::status),
    field<Flag>("requiredForWorkflow", &PermissionItem::required_for_workflow),
    field<Text>("title", &PermissionItem::title), field<Text>("description", &PermissionItem::description),
    field<Opt<Text>>("settingsUrl", &PermissionItem::settings_url));

inline constexpr auto kPermissionReportRec = record<PermissionReport>(
    "PlatformPermissionReport", "", field<Flag>("platformSupported", &PermissionReport::platform_supported),
    field<List<Record<kPermissionItemRec>>>("permissions", &PermissionReport::permissions));

}  // namespace fields

}  // namespace velkor::app::toolbar_answers
