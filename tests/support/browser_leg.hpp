#pragma once
// The browser's part of a sign-in, done the way the user's browser does it: a GET of the authorization
// address that follows every redirect, the last one to the program's loopback callback.

#include <chrono>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace velkor::testing {

// The status of the last answer (an error status included), or -1 when no answer came.
inline int follow_sign_in(std::string_view url) {
  net::HttpClient client;
  net::HttpOptions options;
  options.follow_redirects = true;
  options.total_timeout = std::chrono::seconds(20);
  auto got = client.send({.url = std::string(url)}, options);
  if (!got) return got.error().kind() == net::HttpErrorKind::Status ? got.error().status_code() : -1;
  return got->status;
}

}  // namespace velkor::testing
