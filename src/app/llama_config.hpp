#pragma once
// The active model connection as loaded from the provider segment the user chose. Holds the decrypted
// API key: never log it or write it out whole.

#include <optional>
#include <string>

namespace velkor::app {

struct LlamaConfig {
  std::string provider;  // the segment's name; segment settings such as the time-out are looked up by it
  std::string model;
  std::string api_key;
  std::string base_url;
  std::optional<std::string> reasoning_effort;

  bool operator==(const LlamaConfig&) const = default;
};

}  // namespace velkor::app
