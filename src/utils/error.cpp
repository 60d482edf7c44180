#include "utils/error.hpp"

#include <fmt/format.h>

namespace velkor {

std::string AgentError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return fmt::format("Not found: {} '{}'", first_, second_);
    case Kind::MissingDependency: return fmt::format("Missing dependency: {}", first_);
    case Kind::WorkflowValidation: return fmt::format("Workflow validation failed: {}", first_);
    case Kind::WorkflowFailed: return fmt::format("Workflow '{}' failed: {}", first_, second_);
    case Kind::SafetyHalt: return fmt::format("Safety halt after {} consecutive failures", count_);
    case Kind::AmbiguousId: return fmt::format("Ambiguous id '{}' matches {} items", first_, count_);
    case Kind::Cancelled: return "Cancelled";
    case Kind::ModelSwitch: return fmt::format("Model switch failed: {}", first_);
    case Kind::SchedulingConflict: return fmt::format("Scheduling conflict: {}", first_);
    case Kind::Other: return first_;
  }
  return first_;
}

LLMError::Failure LLMError::failure_of_status(std::uint16_t status) {
  switch (status) {
    case 401:
    case 403: return Failure::Auth;
    case 402: return Failure::Quota;
    case 404: return Failure::NotFound;
    case 408: return Failure::Timeout;
    case 413: return Failure::ContextTooLong;
    case 429: return Failure::RateLimited;
    default: break;
  }
  if (status >= 500) return Failure::ServerError;
  if (status >= 400) return Failure::BadRequest;
  // A success status without an answer of the protocol.
  return Failure::BadAnswer;
}

std::string LLMError::to_string() const {
  switch (kind_) {
    case Kind::Cancelled: return "Request cancelled by user";
    case Kind::Api: return fmt::format("API error {}: {}", status_, text_);
    case Kind::Request: return fmt::format("Request failed: {}", text_);
    case Kind::ModelNotFound: return fmt::format("Model not found: '{}'", text_);
    case Kind::RetryExhausted: return fmt::format("Retry loop exhausted: {}", text_);
    case Kind::Stream: return fmt::format("Stream error: {}", text_);
    case Kind::ClientBuild: return fmt::format("Failed to build HTTP client: {}", text_);
    case Kind::ResponseBody: return fmt::format("Failed to read response body: {}", text_);
    case Kind::Other: return text_;
  }
  return text_;
}

std::string StoreError::to_string() const {
  switch (kind_) {
    case Kind::Connection: return fmt::format("Database connection failed: {}", text_);
    case Kind::Query: return fmt::format("Query failed: {}", text_);
    case Kind::Migration: return fmt::format("Migration failed: {}", text_);
    case Kind::Serialization: return fmt::format("Serialization error: {}", text_);
    case Kind::Other: return text_;
  }
  return text_;
}

VelkorError::VelkorError(DesktopError e) : kind_(Kind::Desktop), payload_(std::move(e)) {}
VelkorError::VelkorError(AgentError e) : kind_(Kind::Agent), payload_(std::move(e)) {}
VelkorError::VelkorError(LLMError e) : kind_(Kind::LLM), payload_(std::move(e)) {}
VelkorError::VelkorError(StoreError e) : kind_(Kind::Store), payload_(std::move(e)) {}
VelkorError::VelkorError(Kind k, std::string t) : kind_(k), payload_(std::move(t)) {}
VelkorError::VelkorError(const VelkorError&) = default;
VelkorError::VelkorError(VelkorError&&) noexcept = default;
VelkorError& VelkorError::operator=(const VelkorError&) = default;
VelkorError& VelkorError::operator=(VelkorError&&) noexcept = default;
VelkorError::~VelkorError() = default;
bool VelkorError::operator==(const VelkorError& other) const {
  return kind_ == other.kind_ && payload_ == other.payload_;
}

const std::string& VelkorError::detail() const {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

std::string VelkorError::to_string() const {
  switch (kind_) {
    case Kind::Desktop: return "Desktop error: " + std::get<DesktopError>(payload_).to_string();
    case Kind::Agent: return "Agent error: " + std::get<AgentError>(payload_).to_string();
    case Kind::LLM: return "LLM error: " + std::get<LLMError>(payload_).to_string();
    case Kind::Memory: return "Memory error: " + detail();
    case Kind::Tool: return "Tool error: " + detail();
    case Kind::Config: return "Config error: " + detail();
    case Kind::IO: return "IO error: " + detail();
    case Kind::JSON: return "JSON error: " + detail();
    case Kind::Store: return "Store error: " + std::get<StoreError>(payload_).to_string();
  }
  return detail();
}

}  // namespace velkor
