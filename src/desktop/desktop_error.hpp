#pragma once
// The error of the desktop primitives (input, clipboard, capture): ten kinds with the texts users see.
// Crossing into the program-wide error it travels in the Desktop family with its display text.

#include <string>

#include "utils/error.hpp"

namespace velkor::desktop {

class DesktopError {
 public:
  enum class Kind : unsigned char {
    NotFound, ActivationFailed, CaptureFailed, OcrFailed, InputFailed, SearchFailed,
    StrategiesExhausted, SessionNotFound, Unsupported, Other,
  };

  static DesktopError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static DesktopError activation_failed(std::string t) { return {Kind::ActivationFailed, std::move(t)}; }
  static DesktopError capture_failed(std::string t) { return {Kind::CaptureFailed, std::move(t)}; }
  static DesktopError ocr_failed(std::string t) { return {Kind::OcrFailed, std::move(t)}; }
  static DesktopError input_failed(std::string t) { return {Kind::InputFailed, std::move(t)}; }
  static DesktopError search_failed(std::string t) { return {Kind::SearchFailed, std::move(t)}; }
  static DesktopError strategies_exhausted() { return {Kind::StrategiesExhausted, {}}; }
  // `session_id` in its hyphenated lower-case form.
  static DesktopError session_not_found(std::string session_id) { return {Kind::SessionNotFound, std::move(session_id)}; }
  static DesktopError unsupported() { return {Kind::Unsupported, {}}; }
  static DesktopError other(std::string t) { return {Kind::Other, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for the kinds without one).
  const std::string& text() const { return text_; }
  // "输入发送失败: unknown key: x1" and the like.
  std::string display() const;
  // The program-wide form: "Desktop error: " followed by display().
  VelkorError to_error() const { return VelkorError(velkor::DesktopError{display()}); }
  bool operator==(const DesktopError&) const = default;

 private:
  DesktopError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using DesktopResult = std::expected<T, DesktopError>;

}  // namespace velkor::desktop
