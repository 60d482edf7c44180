#pragma once
// Declared workflow inputs: the checks of the declarations and the resolution of given values into the
// run's inputs (declaration order, defaults applied, kinds and enum options enforced).

#include <set>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {

// Whether a value is of the JSON type a kind takes (enum options are not looked at).
bool input_value_fits(InputKind kind, const Json& value);

// Every problem of the declarations, in order; empty when they are sound.
std::vector<std::string> validate_specs(const std::vector<InputSpec>& specs);

// The resolved inputs as an object in declaration order, or the first problem as an agent error.
// `given` is an object of values by name (anything else counts as no values). A refusal that quotes a
// value shows the mask in its place for a sensitive input and for one named in `held` (what the caller
// holds secret whatever the workflow declares).
[[nodiscard]] Result<Json> resolve_declared_inputs(const std::vector<InputSpec>& specs, const Json& given,
                                                   const std::set<std::string>& held = {});
// Also refuses a given name that no declaration carries.
[[nodiscard]] Result<Json> resolve_declared_only(const std::vector<InputSpec>& specs, const Json& given,
                                                 const std::set<std::string>& held = {});

}  // namespace velkor::workflow
