#pragma once
// The browser library's errors: BrowserError for every fallible operation, ChromeError for the executable
// search and profile creation that construct a client.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace velkor::browser {

// The public download page named when no browser is installed.
inline constexpr const char* kChromeDownloadUrl = "https://www.google.com/chrome/";

class ChromeError {
 public:
  enum class Kind : std::uint8_t { NotFound, Io };

  static ChromeError not_found() { return ChromeError(Kind::NotFound, {}); }
  static ChromeError io(std::error_code ec) { return ChromeError(Kind::Io, ec); }

  Kind kind() const { return kind_; }
  const std::error_code& code() const { return code_; }
  std::string to_string() const;
  bool operator==(const ChromeError&) const = default;

 private:
  ChromeError(Kind k, std::error_code ec) : kind_(k), code_(ec) {}
  Kind kind_;
  std::error_code code_;
};

class BrowserError {
 public:
  enum class Kind : std::uint8_t {
    NotStarted, NoPage, Config, Launch, Navigation, ElementNotFound, Execution, Connection, Io, ChromeNotFound,
  };

  static BrowserError not_started() { return BrowserError(Kind::NotStarted); }
  static BrowserError no_page() { return BrowserError(Kind::NoPage); }
  static BrowserError config(std::string t) { return BrowserError(Kind::Config, std::move(t)); }
  static BrowserError launch(std::string t) { return BrowserError(Kind::Launch, std::move(t)); }
  static BrowserError navigation(std::string t) { return BrowserError(Kind::Navigation, std::move(t)); }
  // `sought` names the element (a page-map reference itself), `detail` says why it was missed.
  static BrowserError element_not_found(std::string sought, std::string detail) {
    return BrowserError(Kind::ElementNotFound, std::move(sought), std::move(detail));
  }
  static BrowserError execution(std::string t) { return BrowserError(Kind::Execution, std::move(t)); }
  static BrowserError connection(std::string t) { return BrowserError(Kind::Connection, std::move(t)); }
  static BrowserError io(std::error_code ec) {
    BrowserError e(Kind::Io);
    e.code_ = ec;
    return e;
  }
  static BrowserError chrome_not_found(ChromeError c) {
    BrowserError e(Kind::ChromeNotFound);
    e.code_ = c.code();
    e.chrome_not_found_ = c.kind() == ChromeError::Kind::NotFound;
    return e;
  }

  Kind kind() const { return kind_; }
  // The text payload (the first of ElementNotFound's two).
  const std::string& text() const { return text_; }
  const std::string& detail() const { return detail_; }
  const std::error_code& code() const { return code_; }
  std::string to_string() const;
  bool operator==(const BrowserError&) const = default;

 private:
  explicit BrowserError(Kind k, std::string t = {}, std::string d = {})
      : kind_(k), text_(std::move(t)), detail_(std::move(d)) {}
  Kind kind_;
  std::string text_;
  std::string detail_;
  std::error_code code_;
  bool chrome_not_found_ = false;  // ChromeNotFound: which ChromeError it wraps
};

template <typename T>
using BrowserResult = std::expected<T, BrowserError>;

}  // namespace velkor::browser
