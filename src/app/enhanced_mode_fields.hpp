#pragma once
// The description of the workflow enhanced mode's state as get_workflow_enhanced_mode and
// set_workflow_enhanced_mode answer it (enhanced_mode.hpp): written and typed for the pages from here.
// Include from .cpp files (and the page type generator).

#include <string>

#include "core/json_fields.hpp"

namespace velkor::app::enhanced {

// Whether the mode is on for the current workflow conversation, whether the decision service is
// configured, and the platform's status of the service.
struct ModeView {
  bool enabled = false;
  bool configured = false;
  std::string status;
};

namespace mode_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kModeRec =
    record<ModeView>("EnhancedMode", "", field<Flag>("enabled", &ModeView::enabled),
                     field<Flag>("configured", &ModeView::configured), field<Text>("status", &ModeView::status));

}  // namespace mode_fields

}  // namespace velkor::app::enhanced
