#include "config/decision_service.hpp"

#include "config/decision_fields.hpp"

#include "utils/paths.hpp"

namespace velkor::config {

DravikConfigStatus DecisionServiceConfig::status() const {
  return {enabled, !trim_white_space(api_key).empty(), base_url, model, timeout_ms, max_retries,
          fallback_to_primary_model};
}

void to_json(Json& j, const DravikConfigStatus& s) { j = ::velkor::records::write_record<decision_fields::kStatusRec>(s); }

std::optional<DecisionBackend> decision_backend(const DravikConfig& dravik, const SovelConfig& sovel) {
  // A user who switched a service off must not have decisions (and screen content) sent to it just
  // because its key is still filled in.
  if (dravik.enabled && !trim_white_space(dravik.api_key).empty()) return DecisionBackend::Dravik;
  if (sovel.enabled && !trim_white_space(sovel.base_url).empty()) return DecisionBackend::Sovel;
  return std::nullopt;
}

}  // namespace velkor::config
