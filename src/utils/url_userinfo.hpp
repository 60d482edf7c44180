#pragma once
// Where the user name and password of a URL end. People paste proxy and service URLs with the password
// as typed, so it may hold '/', '?' or '#' (which a reader of the standard form takes as the end of the
// host) and even '@'; everything that hides or strips credentials finds them with this one rule.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velkor {

// `rest` is a URL after its "scheme://", ending where the URL does. The position of the '@' that ends the
// user information, or none when there is none:
//   - an '@' before the first '/', '?' or '#' (the last such one: a password may hold '@');
//   - otherwise, when a ':' precedes that first delimiter and what follows the ':' is not a port (digits),
//     the password runs on past the delimiter: the last '@' before the first '/' that follows the first
//     '@' after it.
// "host:8080/@user" thus keeps its path, while "user:pa/ss@host" gives up "pa/ss".
std::optional<std::size_t> url_userinfo_end(std::string_view rest);

}  // namespace velkor
