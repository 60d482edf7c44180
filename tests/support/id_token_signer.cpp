/*
 * Holds one RSA key for the whole program, publishes its public half as a JSON Web Key and signs
 * compact tokens with its private half. The first call of get() makes the key and stores the two
 * public numbers as base64url text. jwk() and jwks() read that stored text, while sign() goes to
 * the key itself, so a verifier given the key set can check the signatures.
 */
#include "support/id_token_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace velkor::testing {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left over are filled up with zeros on the right. The single byte 0x4D gives
  // 19, 'T', and leaves the bits 01, which become 010000, 16, 'Q': the text is "TQ".
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

struct IdTokenSigner::Impl {
  EVP_PKEY* key = nullptr;
  std::string n;
  std::string e;
};

namespace {
std::string bignum_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("RSA parameter unreadable");
  // Sized before the write because BN_bn2bin takes no buffer length. It writes big-endian bytes
  // without leading zeros, the form a JWK wants for n and e.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return base64url(bytes);
}
}  // namespace

IdTokenSigner::IdTokenSigner() : impl_(new Impl) {
  impl_->key = EVP_RSA_gen(2048);
  if (impl_->key == nullptr) throw std::runtime_error("RSA key generation failed");
  impl_->n = bignum_param(impl_->key, OSSL_PKEY_PARAM_RSA_N);
  impl_->e = bignum_param(impl_->key, OSSL_PKEY_PARAM_RSA_E);
}

IdTokenSigner::~IdTokenSigner() {
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

const IdTokenSigner& IdTokenSigner::get() {
  static const IdTokenSigner signer;
  return signer;
}

Json IdTokenSigner::jwk(std::string_view kid) const {
  return Json{{"kty", "RSA"}, {"kid", kid}, {"alg", "RS256"}, {"use", "sig"}, {"n", impl_->n}, {"e", impl_->e}};
}

Json IdTokenSigner::jwks(std::string_view kid) const { return Json{{"keys", Json::array({jwk(kid)})}}; }

std::string IdTokenSigner::sign(const Json& header, const Json& claims) const {
  const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The call with a null buffer reports the room a signature needs; the second call fills the
  // buffer and sets size to the bytes written.
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("RS256 signing failed");
  }
  std::string signature(size, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  signature.resize(size);
  return input + "." + base64url(signature);
}

}  // namespace velkor::testing
