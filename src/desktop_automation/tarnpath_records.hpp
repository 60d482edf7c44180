#pragma once
// The answer records of the tarnpath decision protocol, as the two services send them.

#include <cstdint>
#include <map>
#include <string>

namespace velkor::desktop_automation {

struct ChoiceAnswer {
  std::string type;  // "choice" for a choice answer
  std::string choice;
  std::map<std::string, double> probabilities;  // candidate id -> probability
  double confidence = 0;
  bool operator==(const ChoiceAnswer&) const = default;
};

struct TarnPathUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool operator==(const TarnPathUsage&) const = default;
};

struct TarnPathResponse {
  std::string model;
  std::map<std::string, ChoiceAnswer> answers;  // question name -> answer
  TarnPathUsage usage;
  bool operator==(const TarnPathResponse&) const = default;
};

}  // namespace velkor::desktop_automation
