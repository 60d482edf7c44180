#pragma once
// An RSA key made once per test program, with its JSON Web Key and a signer of compact JWS texts: the
// ID tokens a loopback OpenID provider hands out in sign-in tests.

#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::testing {

// Unpadded base64url of raw bytes.
std::string base64url(std::string_view bytes);

class IdTokenSigner {
 public:
  static const IdTokenSigner& get();

  Json jwk(std::string_view kid) const;
  // {"keys": [jwk(kid)]}
  Json jwks(std::string_view kid) const;
  // header.claims.signature with RS256 over the two JSON texts as given.
  std::string sign(const Json& header, const Json& claims) const;

  ~IdTokenSigner();

 private:
  IdTokenSigner();
  struct Impl;
  Impl* impl_;
};

}  // namespace velkor::testing
