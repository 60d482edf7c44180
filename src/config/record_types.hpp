#pragma once
// The page's TypeScript types of the configuration records the settings commands exchange, written from the
// same descriptions their readers and writers follow: for each record `X` as the program writes it and, where
// the program reads it, `XInput` as it reads it. Header-only, for the build-time type generator; nothing in the program
// includes it.

#include <string>
#include <string_view>

#include "config/chatgpt_fields.hpp"
#include "config/decision_fields.hpp"
#include "config/model_fields.hpp"
#include "config/oauth_fields.hpp"
#include "config/preferences_fields.hpp"
#include "config/project_dir_fields.hpp"
#include "config/provider_fields.hpp"

namespace velkor::config {

namespace detail {

using TsRecords = ::velkor::records::TsInterfaces<preferences_fields::kBookmarkRec, preferences_fields::kIdentityRec,
                                                  preferences_fields::kConnectionRec, preferences_fields::kSortPrefsRec,
                                                  preferences_fields::kDataDirRec,
                                                  decision_fields::kStatusRec, chatgpt_fields::kAccountRec,
                                                  chatgpt_fields::kModelRec, model_fields::kModelInfoRec,
                                                  model_fields::kAgentModelsRec, model_fields::kCapabilitiesRec,
                                                  model_fields::kVisionResolutionRec, model_fields::kModeBindingRec, oauth_fields::kStatusRec,
                                                  oauth_fields::kStartRec, model_fields::kRefineConfigRec, provider_fields::kOauthSummaryRec,
                                                  provider_fields::kListingRec, project_dir_fields::kProjectDirRec>;

}  // namespace detail

// Whether `name` is a described configuration record, whose types record_types_ts writes.
inline bool is_described_record(std::string_view name) { return detail::TsRecords::has(name); }

inline std::string record_types_ts() {
  return "/** The configuration records: `X` as the program writes it, `XInput` as it reads it. */\n" +
         detail::TsRecords::text(true);
}

}  // namespace velkor::config
