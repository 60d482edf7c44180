#pragma once
// The program-wide error value and its families. Every fallible internal operation answers
// Result<T> = std::expected<T, VelkorError>; the text form always starts with the kind's prefix.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace velkor {

// Error of the desktop input and capture library; shown by its own text.
struct DesktopError {
  std::string message;
  std::string to_string() const { return message; }
};

class AgentError {
 public:
  enum class Kind : std::uint8_t {
    NotFound, MissingDependency, WorkflowValidation, WorkflowFailed, SafetyHalt,
    AmbiguousId, Cancelled, ModelSwitch, SchedulingConflict, Other,
  };

  static AgentError not_found(std::string what, std::string id) { return {Kind::NotFound, std::move(what), std::move(id), 0}; }
  static AgentError missing_dependency(std::string t) { return {Kind::MissingDependency, std::move(t), {}, 0}; }
  static AgentError workflow_validation(std::string t) { return {Kind::WorkflowValidation, std::move(t), {}, 0}; }
  static AgentError workflow_failed(std::string name, std::string message) {
    return {Kind::WorkflowFailed, std::move(name), std::move(message), 0};
  }
  static AgentError safety_halt(std::uint32_t failures) { return {Kind::SafetyHalt, {}, {}, failures}; }
  static AgentError ambiguous_id(std::string id, std::uint64_t matches) { return {Kind::AmbiguousId, std::move(id), {}, matches}; }
  static AgentError cancelled() { return {Kind::Cancelled, {}, {}, 0}; }
  static AgentError model_switch(std::string t) { return {Kind::ModelSwitch, std::move(t), {}, 0}; }
  static AgentError scheduling_conflict(std::string t) { return {Kind::SchedulingConflict, std::move(t), {}, 0}; }
  static AgentError other(std::string t) { return {Kind::Other, std::move(t), {}, 0}; }

  Kind kind() const { return kind_; }
  // First and second text payloads (what/id, name/message, ...) and the numeric payload.
  const std::string& text() const { return first_; }
  const std::string& second() const { return second_; }
  std::uint64_t count() const { return count_; }
  std::string to_string() const;
  bool operator==(const AgentError&) const = default;

 private:
  AgentError(Kind k, std::string a, std::string b, std::uint64_t n)
      : kind_(k), first_(std::move(a)), second_(std::move(b)), count_(n) {}
  Kind kind_;
  std::string first_;
  std::string second_;
  std::uint64_t count_;
};

class LLMError {
 public:
  enum class Kind : std::uint8_t { Cancelled, Api, Request, ModelNotFound, RetryExhausted, Stream, ClientBuild, ResponseBody, Other };
  // What went wrong, as the retry rules read it, set where the failure is seen (the HTTP status, the
  // transport's own failure). Unclassified: the error was made from a text alone (a provider's stream
  // error event, a message from another program), and only its words can tell.
  enum class Failure : std::uint8_t {
    Unclassified,
    Cancelled,
    RateLimited,     // 429
    ServerError,     // 5xx
    Auth,            // 401, 403
    Quota,           // 402
    NotFound,        // 404
    BadRequest,      // another 4xx, or a request that cannot be sent as it stands
    ContextTooLong,  // 413, or a refusal whose provider code says the input is too long
    Connect,         // no connection could be made (refused, name lookup, TLS)
    Reset,           // the connection broke off before the answer was complete
    Timeout,         // nothing, or nothing more, arrived within the wait
    BadAnswer,       // an answer that cannot be read (too large, not of the protocol)
    Unanswered,      // the server took the request, then sent nothing of an answer within the call's bound:
                     // asking again starts its work over and waits as long again
  };

  static LLMError cancelled() { return {Kind::Cancelled, 0, {}, Failure::Cancelled}; }
  static LLMError api(std::uint16_t status, std::string message) {
    return {Kind::Api, status, std::move(message), failure_of_status(status)};
  }
  static LLMError request(std::string t) { return {Kind::Request, 0, std::move(t), Failure::Unclassified}; }
  static LLMError model_not_found(std::string model) { return {Kind::ModelNotFound, 0, std::move(model), Failure::NotFound}; }
  static LLMError retry_exhausted(std::string t) { return {Kind::RetryExhausted, 0, std::move(t), Failure::Unclassified}; }
  static LLMError stream(std::string t) { return {Kind::Stream, 0, std::move(t), Failure::Unclassified}; }
  static LLMError client_build(std::string t) { return {Kind::ClientBuild, 0, std::move(t), Failure::Unclassified}; }
  static LLMError response_body(std::string t) { return {Kind::ResponseBody, 0, std::move(t), Failure::BadAnswer}; }
  static LLMError other(std::string t) { return {Kind::Other, 0, std::move(t), Failure::Unclassified}; }

  static Failure failure_of_status(std::uint16_t status);

  // The same error with its failure named, or with the wait the server asked for before another try.
  LLMError with_failure(Failure f) && {
    failure_ = f;
    return std::move(*this);
  }
  LLMError with_retry_after(std::optional<std::uint32_t> seconds) && {
    retry_after_s_ = seconds;
    return std::move(*this);
  }
  // The same error from a server that will take no request before `unix_s` (seconds since the Unix epoch):
  // it asked for a longer wait than a call makes, and nothing may be sent before then.
  LLMError with_retry_at(std::int64_t unix_s) && {
    retry_at_s_ = unix_s;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }  // HTTP status of Api, else 0
  Failure failure() const { return failure_; }
  // The server's Retry-After of the last refused attempt, in seconds.
  std::optional<std::uint32_t> retry_after_s() const { return retry_after_s_; }
  std::optional<std::int64_t> retry_at_s() const { return retry_at_s_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  bool operator==(const LLMError&) const = default;

 private:
  LLMError(Kind k, std::uint16_t s, std::string t, Failure f) : kind_(k), status_(s), text_(std::move(t)), failure_(f) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
  Failure failure_;
  std::optional<std::uint32_t> retry_after_s_;
  std::optional<std::int64_t> retry_at_s_;
};

class StoreError {
 public:
  enum class Kind : std::uint8_t { Connection, Query, Migration, Serialization, Other };

  static StoreError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static StoreError query(std::string t) { return {Kind::Query, std::move(t)}; }
  static StoreError migration(std::string t) { return {Kind::Migration, std::move(t)}; }
  static StoreError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static StoreError other(std::string t) { return {Kind::Other, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class VelkorError {
 public:
  enum class Kind : std::uint8_t { Desktop, Agent, LLM, Memory, Tool, Config, IO, JSON, Store };

  // The constructors, copies, moves and the comparison are defined in error.cpp: inline, the payload's
  // variant code (copy, move, destroy, compare over five alternatives) would be compiled again in nearly every
  // unit.
  VelkorError(DesktopError e);
  VelkorError(AgentError e);
  VelkorError(LLMError e);
  VelkorError(StoreError e);
  VelkorError(const VelkorError&);
  VelkorError(VelkorError&&) noexcept;
  VelkorError& operator=(const VelkorError&);
  VelkorError& operator=(VelkorError&&) noexcept;
  ~VelkorError();

  static VelkorError memory(std::string t) { return {Kind::Memory, std::move(t)}; }
  static VelkorError tool(std::string t) { return {Kind::Tool, std::move(t)}; }
  static VelkorError config(std::string t) { return {Kind::Config, std::move(t)}; }
  // An operating-system I/O failure; `what` is the platform's own error text.
  static VelkorError io(std::string what) { return {Kind::IO, std::move(what)}; }
  static VelkorError io(const std::error_code& ec) { return {Kind::IO, ec.message()}; }
  // std::filesystem_error and friends: the platform's text of the code, without the paths that
  // what() adds.
  static VelkorError io(const std::system_error& e) { return io(e.code()); }
  // A JSON reader or writer failure, carrying the reader's own text (line and column).
  static VelkorError json(std::string what) { return {Kind::JSON, std::move(what)}; }
  // AgentError::Other / LLMError::Other wrapped.
  static VelkorError agent(std::string t) { return AgentError::other(std::move(t)); }
  static VelkorError llm(std::string t) { return LLMError::other(std::move(t)); }

  Kind kind() const { return kind_; }
  const AgentError* agent_error() const { return std::get_if<AgentError>(&payload_); }
  const LLMError* llm_error() const { return std::get_if<LLMError>(&payload_); }
  const StoreError* store_error() const { return std::get_if<StoreError>(&payload_); }
  const DesktopError* desktop_error() const { return std::get_if<DesktopError>(&payload_); }
  // The payload text of the text-carrying kinds (Memory, Tool, Config, IO, JSON); empty otherwise.
  const std::string& detail() const;

  std::string to_string() const;
  bool operator==(const VelkorError&) const;

 private:
  VelkorError(Kind k, std::string t);
  Kind kind_;
  std::variant<std::string, DesktopError, AgentError, LLMError, StoreError> payload_;
};

inline bool operator==(const DesktopError& a, const DesktopError& b) { return a.message == b.message; }

template <typename T>
using Result = std::expected<T, VelkorError>;

using Status = Result<void>;

// Shorthand for `return fail(VelkorError::config("..."));`
inline std::unexpected<VelkorError> fail(VelkorError e) { return std::unexpected<VelkorError>(std::move(e)); }

}  // namespace velkor
