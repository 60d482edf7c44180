#pragma once
// The descriptions of what refresh_provider_models answers (provider_models.hpp): the models the provider
// listed and what merging them into the segment's entries changed. Written and typed for the pages from
// here. Include from .cpp files (and the page type generator).

#include <vector>

#include "app/model_settings/model_entries.hpp"
#include "core/json_fields.hpp"
#include "llm/providers/model_brief_fields.hpp"

namespace velkor::app::llm_config {

struct ProviderModelRefresh {
  std::vector<llm::ProviderModelBrief> models;
  SyncReport report;
};

namespace model_refresh_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kSyncReportRec = record<SyncReport>(
    "ModelSyncReport", "", field<U64>("added", &SyncReport::added), field<U64>("updated", &SyncReport::updated),
    field<List<Text>>("updated_ids", &SyncReport::updated_ids), field<U64>("removed", &SyncReport::removed),
    field<List<Text>>("removed_ids", &SyncReport::removed_ids), field<U64>("kept_manual", &SyncReport::kept_manual));

inline constexpr auto kRefreshRec = record<ProviderModelRefresh>(
    "ProviderModelRefresh", "",
    field<List<Record<llm::model_brief_fields::kBriefRec>>>("models", &ProviderModelRefresh::models),
    field<Record<kSyncReportRec>>("report", &ProviderModelRefresh::report));

}  // namespace model_refresh_fields
}  // namespace velkor::app::llm_config
