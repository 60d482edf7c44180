#pragma once
// The two ends of a run's variables: storing a step's output under its capture name, and the copy of the
// variables that the run history keeps, with sensitive inputs left out and the run's secrets masked.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"
#include "workflow/template.hpp"

namespace velkor::workflow {

// What a masked secret becomes in stored texts.
inline constexpr std::string_view kSecretMask = "[敏感值]";

// Stores `output` under the expanded capture name: as the JSON value it holds when the whole text is one
// JSON document, else as the text itself. Nothing happens without a capture name.
void capture_output(const std::optional<std::string>& capture, std::string_view output, Json& variables,
                    SecretSink* secrets = nullptr);

// `text` with every occurrence of each secret replaced by kSecretMask, longer secrets first. A secret of
// one character masks only a text that is exactly it: as a substring it would blot out ordinary text.
std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets);

// The texts that mask a sensitive value: its compact JSON text and, for a string, its content. A value that
// holds nothing (an empty string, list or object, null) gives none: its texts stand in almost every JSON
// text a step answers, and masking them would hide nothing but mangle those answers.
std::vector<std::string> secret_texts(const Json& value);

// The run-history copy of the variables: entries named by a sensitive input are left out (also inside
// "inputs"), and every string left, at any depth, has the run's secrets masked, so a value that reached
// a variable by another way (a capture that echoed it, an environment read) is not stored in clear.
std::map<std::string, Json> strip_sensitive_from_snapshot(const Json& variables,
                                                          const std::set<std::string>& sensitive_names,
                                                          const std::vector<std::string>& secrets);

}  // namespace velkor::workflow
