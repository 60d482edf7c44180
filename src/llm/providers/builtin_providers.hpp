#pragma once
// The fifteen built-in providers. Each is a fixed profile (endpoint, credentials, default model,
// catalogue, quirks) plus, for a few, its own way of building a transport or choosing a protocol.

#include "llm/providers/provider.hpp"

namespace velkor::llm {

// Effort lists several catalogues share.
inline constexpr std::string_view kEffortsLowMediumHigh[] = {"low", "medium", "high"};

// The quirks of the providers whose only adjustment is sending the configured reasoning effort.
ProviderQuirks reasoning_effort_quirks();

struct ProviderProfile {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_base_url;
  std::string_view auth_header;
  std::string_view auth_prefix;
  std::string_view default_model;
  std::span<const ModelSpec> models;
  ProviderQuirks (*quirks)();
};

class BuiltinProvider : public Provider {
 public:
  explicit BuiltinProvider(const ProviderProfile& profile) : profile_(profile) {}

  std::string_view id() const override { return profile_.id; }
  std::string_view display_name() const override { return profile_.display_name; }
  std::string_view default_base_url() const override { return profile_.default_base_url; }
  std::string_view auth_header() const override { return profile_.auth_header; }
  std::string_view auth_prefix() const override { return profile_.auth_prefix; }
  std::string_view default_model() const override { return profile_.default_model; }
  std::span<const ModelSpec> models() const override { return profile_.models; }
  ProviderQuirks quirks() const override { return profile_.quirks ? profile_.quirks() : ProviderQuirks{}; }
  // A chat-completions transport with the provider's own credential header and quirks, and the segment's headers.
  TransportConfig transport_config(const config::ProviderConfig& segment, std::string_view model) const override;

 protected:
  ChatCompletionsConfig chat_config(const config::ProviderConfig& segment, std::string_view model) const;

 private:
  const ProviderProfile& profile_;
};

class KimiProvider final : public BuiltinProvider {
 public:
  KimiProvider();
};
class QwenProvider final : public BuiltinProvider {
 public:
  QwenProvider();
};
class LocalProvider final : public BuiltinProvider {
 public:
  LocalProvider();
  TransportConfig transport_config(const config::ProviderConfig& segment, std::string_view model) const override;
};
class ZhipuProvider final : public BuiltinProvider {
 public:
  ZhipuProvider();
};
class CustomProvider final : public BuiltinProvider {
 public:
  CustomProvider();
  std::string_view display_name() const override;
  TransportConfig transport_config(const config::ProviderConfig& segment, std::string_view model) const override;
};
class GoogleProvider final : public BuiltinProvider {
 public:
  GoogleProvider();
};
class OpenAIProvider final : public BuiltinProvider {
 public:
  OpenAIProvider();
};
class MiniMaxProvider final : public BuiltinProvider {
 public:
  MiniMaxProvider();
};
class StepFunProvider final : public BuiltinProvider {
 public:
  StepFunProvider();
};
class DeepSeekProvider final : public BuiltinProvider {
 public:
  DeepSeekProvider();
};
class AnthropicProvider final : public BuiltinProvider {
 public:
  AnthropicProvider();
  TransportKind default_transport() const override { return TransportKind::Anthropic; }
  TransportKind transport_for(std::string_view) const override { return TransportKind::Anthropic; }
  TransportConfig transport_config(const config::ProviderConfig& segment, std::string_view model) const override;
};
class ByteDanceProvider final : public BuiltinProvider {
 public:
  ByteDanceProvider();
};
class OpenRouterProvider final : public BuiltinProvider {
 public:
  OpenRouterProvider();
};
class OpenCodeGoProvider final : public BuiltinProvider {
 public:
  OpenCodeGoProvider();
  // Responses for the models OpenCode Go serves only over that protocol.
  TransportKind transport_for(std::string_view model) const override;
};
class XaiProvider final : public BuiltinProvider {
 public:
  XaiProvider();
};

}  // namespace velkor::llm
