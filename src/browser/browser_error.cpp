/*
 * Turns both error types into message text: the kind picks the wording, and the payload stored for
 * that kind is appended. A BrowserError that wraps a ChromeError lets that type word its own part.
 */
#include "browser/browser_error.hpp"

#include <fmt/format.h>

namespace velkor::browser {

std::string ChromeError::to_string() const {
  if (kind_ == Kind::NotFound) {
    return fmt::format("Chrome not found. Please install Google Chrome, Chromium, or Microsoft Edge.\nDownload: {}",
                       kChromeDownloadUrl);
  }
  return "IO error: " + code_.message();
}

std::string BrowserError::to_string() const {
  switch (kind_) {
    case Kind::NotStarted: return "Browser not started. Call launch() first.";
    case Kind::NoPage: return "No page open. Call navigate() first.";
    case Kind::Config: return "Browser config error: " + text_;
    case Kind::Launch: return "Browser launch error: " + text_;
    case Kind::Navigation: return "Navigation error: " + text_;
    case Kind::ElementNotFound: return fmt::format("Element not found: {} ({})", text_, detail_);
    case Kind::Execution: return "Execution error: " + text_;
    case Kind::Connection: return "Connection error: " + text_;
    case Kind::Io: return "IO error: " + code_.message();
    case Kind::ChromeNotFound:
      // The wrapped ChromeError is not stored, only its code and which kind it was, so it is
      // rebuilt here. An I/O failure therefore reads "Chrome not found: IO error: " plus the
      // code's message.
      return "Chrome not found: " +
             (chrome_not_found_ ? ChromeError::not_found() : ChromeError::io(code_)).to_string();
  }
  return "browser error";
}

}  // namespace velkor::browser
