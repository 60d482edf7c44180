#pragma once
// Optional values for records a long conversation holds by the thousand: each reads and writes like the
// std::optional it stands for, in fewer bytes. A message pays for these fields whether it has them or not,
// and the in-memory conversation is a few hundred bytes of structure per message beside its text.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::session {

// An optional text that few records have, held behind a pointer: one without it costs a pointer instead
// of an empty std::optional<std::string>'s 40 bytes. Copies are deep, as the optional's are.
class RareText {
 public:
  RareText() noexcept = default;
  RareText(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::optional
  RareText(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {}  // NOLINT(google-explicit-constructor)
  RareText(const char* text) : RareText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  RareText(std::optional<std::string> text)  // NOLINT(google-explicit-constructor)
      : text_(text ? std::make_unique<std::string>(std::move(*text)) : nullptr) {}
  RareText(const RareText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  RareText(RareText&&) noexcept = default;
  RareText& operator=(const RareText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  RareText& operator=(RareText&&) noexcept = default;
  ~RareText() = default;

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const { return *text_; }
  std::string& operator*() { return *text_; }
  const std::string* operator->() const { return text_.get(); }
  std::string* operator->() { return text_.get(); }
  const std::string& value() const {
    if (!text_) throw std::bad_optional_access();
    return *text_;
  }
  std::string value_or(std::string_view fallback) const { return text_ ? *text_ : std::string(fallback); }
  void reset() noexcept { text_.reset(); }
  template <class... Args>
  std::string& emplace(Args&&... args) {
    text_ = std::make_unique<std::string>(std::forward<Args>(args)...);
    return *text_;
  }
  operator std::optional<std::string>() const {  // NOLINT(google-explicit-constructor): hands over as the optional
    return text_ ? std::optional<std::string>(*text_) : std::nullopt;
  }

  friend bool operator==(const RareText& a, const RareText& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const RareText& a, std::nullopt_t) { return !a.has_value(); }
  friend bool operator==(const RareText& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  // A text compares equal to a present value of that text, as with the optional.
  template <class S>
    requires(std::convertible_to<const S&, std::string_view> && !std::same_as<S, RareText>)
  friend bool operator==(const RareText& a, const S& b) {
    return a.has_value() && std::string_view(*a) == std::string_view(b);
  }

 private:
  std::unique_ptr<std::string> text_;
};

// An optional count of milliseconds in 12 bytes of 4-byte alignment, so the fields beside it fill what
// std::optional<std::uint64_t> leaves as padding. Every value of 64 bits is kept, the largest too.
class OptionalMillis {
 public:
  constexpr OptionalMillis() noexcept = default;
  constexpr OptionalMillis(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): as std::optional
  constexpr OptionalMillis(std::uint64_t ms) noexcept  // NOLINT(google-explicit-constructor)
      : low_(static_cast<std::uint32_t>(ms)), high_(static_cast<std::uint32_t>(ms >> 32)), present_(true) {}
  constexpr OptionalMillis(std::optional<std::uint64_t> ms) noexcept  // NOLINT(google-explicit-constructor)
      : OptionalMillis(ms ? OptionalMillis(*ms) : OptionalMillis()) {}

  constexpr bool has_value() const noexcept { return present_; }
  constexpr explicit operator bool() const noexcept { return present_; }
  // The value by copy: it lies in two halves, so there is no object to refer to.
  constexpr std::uint64_t operator*() const noexcept { return (std::uint64_t{high_} << 32) | low_; }
  constexpr std::uint64_t value() const {
    if (!present_) throw std::bad_optional_access();
    return **this;
  }
  constexpr std::uint64_t value_or(std::uint64_t fallback) const noexcept { return present_ ? **this : fallback; }
  constexpr void reset() noexcept { *this = OptionalMillis(); }
  constexpr operator std::optional<std::uint64_t>() const noexcept {  // NOLINT(google-explicit-constructor)
    return present_ ? std::optional<std::uint64_t>(**this) : std::nullopt;
  }

  friend constexpr bool operator==(const OptionalMillis& a, const OptionalMillis& b) noexcept {
    return a.present_ == b.present_ && (!a.present_ || *a == *b);
  }
  friend constexpr bool operator==(const OptionalMillis& a, std::nullopt_t) noexcept { return !a.present_; }
  template <std::integral I>
  friend constexpr bool operator==(const OptionalMillis& a, I b) noexcept {
    return a.present_ && std::cmp_equal(*a, b);
  }

 private:
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
  bool present_ = false;
};

}  // namespace velkor::session
