/*
 * Holds the static profile and model rows of the StepFun provider, which the StepFunProvider
 * constructor hands to BuiltinProvider.
 */
#include "llm/providers/builtin_providers.hpp"

namespace velkor::llm {
namespace {

// An exact look-up of "default" or "stepfun" finds step-5-preview; the fuzzy one also turns
// "Step_5" into "step-5" and finds the same row.
constexpr std::string_view k5Aliases[] = {"stepfun", "default", "step-5"};
constexpr std::string_view k37Aliases[] = {"step-3.7"};
constexpr std::string_view k35Aliases[] = {"step-3.5", "step-3.5-flash-2603"};
// Row order matters: a look-up returns the first matching row, so an alias repeated in a later row
// would not be reached.
constexpr ModelSpec kStepfunModels[] = {
    {.id = "step-5-preview",
     .aliases = k5Aliases,
     .context_window = 1000000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh},
    {.id = "step-3.7-flash",
     .aliases = k37Aliases,
     .context_window = 256000,
     .supports_vision = true,
     .reasoning_efforts = kEffortsLowMediumHigh},
    {.id = "step-3.5-flash", .aliases = k35Aliases, .context_window = 256000, .reasoning_efforts = kEffortsLowMediumHigh},
};

constexpr ProviderProfile kStepfunProfile{
    .id = "stepfun",
    .display_name = "StepFun",
    .default_base_url = "https://api.stepfun.com/v1",
    .auth_header = "authorization",
    .auth_prefix = "Bearer ",
    // Not the "default" alias row: the preview model is opt-in.
    .default_model = "step-3.7-flash",
    .models = kStepfunModels,
    .quirks = &reasoning_effort_quirks,
};

}  // namespace

StepFunProvider::StepFunProvider() : BuiltinProvider(kStepfunProfile) {}

}  // namespace velkor::llm
