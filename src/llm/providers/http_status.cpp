/*
 * Turns an HTTP status into the text shown in errors: the number, followed by its phrase when the
 * switch has one. It keeps no state and has an answer for any int.
 */
#include "llm/providers/http_status.hpp"

#include <fmt/format.h>

#include <string_view>

namespace velkor::llm {

std::string status_with_reason(int status) {
  // The phrases registered for HTTP (RFC 9110 and the registry's later entries); a provider's 402 (an
  // account without balance) or 422 reads as its phrase, not as a bare number.
  std::string_view reason;
  // The phrases are string literals, so the view stays valid after the switch. Each case has to
  // end in break: without it the next case would overwrite the phrase with that of another status.
  switch (status) {
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Content Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Content"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    // A status not listed comes back as the bare number: 200 gives "200", 418 gives "418", and a
    // value outside the HTTP range, such as 0 or -1, is printed as it is. Returning here also
    // keeps an empty reason from reaching the format below, which would leave a trailing space.
    default: return std::to_string(status);
  }
  // Reached only with a phrase set: 402 gives "402 Payment Required".
  return fmt::format("{} {}", status, reason);
}

}  // namespace velkor::llm
