// Log masking: a secret generated from the input, in any of the shapes credentials take (provider tokens,
// key-value spellings, URLs and proxy forms whose password holds delimiters, sealed values), written after
// whatever text precedes it on the line, never reaches the output.
//
// Input: a byte choosing the shape, a byte choosing what follows the secret, a byte giving the secret's
// length within what its format allows, that many bytes drawn into the shape's alphabet, and the text
// that precedes it.

#include <string>

#include "fuzz_check.hpp"
#include "utils/log_redact.hpp"

namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kToken = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kUpperDigit = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr std::string_view kHex = "0123456789abcdef";
// What a typed password may hold, delimiters of URLs included ('@' is left to the URL cases that add it).
constexpr std::string_view kPassword = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/?#%!$^(){}[]:.~+=-_|";
// An unquoted value after a credential name runs to a blank, '&', a quote or a closing bracket.
constexpr std::string_view kValue = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/?#%!$^(:.~+=-_|@";
// A quoted value may hold blanks and separators, not its quote.
constexpr std::string_view kQuoted = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 /?#%!$&,;:.~+=-_|@";

struct Shape {
  std::string_view before;    // written before the secret; starts a new word, as the shape does in a log
  std::string_view fixed;     // a token prefix, written before the secret and allowed to stay visible
  std::string_view alphabet;  // of the secret
  std::size_t min_length;     // the least and most length the format allows
  std::size_t max_length;
  std::string_view after;     // written after the secret, before the chosen ending
};

constexpr Shape kShapes[] = {
    {"\nAuthorization: Bearer ", "", kToken, 6, 64, ""},
    {"\nProxy-Authorization: Basic ", "", kBase64, 6, 64, ""},
    {" api_key=", "", kValue, 6, 64, ""},
    {" api_key%3D", "", kToken, 6, 64, ""},
    {" api_key\t= ", "", kValue, 6, 64, ""},
    {" OPENAI_API_KEY=", "", kValue, 6, 64, ""},
    {" x-api-key: ", "", kValue, 6, 64, ""},
    {"\n{\"password\": \"", "", kQuoted, 6, 64, "\""},
    {" {\\\"client_secret\\\":\\\"", "", kQuoted, 6, 64, "\\\""},
    {" accessToken: '", "", kToken, 6, 64, "'"},
    {" https://api.test/v1?auth=", "", kValue, 6, 64, ""},
    {" db?user=u&pwd=", "", kValue, 6, 64, ""},
    {" Cookie: ", "", kValue, 6, 64, "\n"},
    {" api_key => \"", "", kQuoted, 6, 64, "\""},
    {" tool --api-key ", "", kAlnum, 6, 64, " --verbose"},
    {" <password>", "", kQuoted, 6, 64, "</password>"},
    {" ", "sk-", kToken, 16, 64, ""},
    {" token_", "sk-", kToken, 16, 64, ""},
    {" ", "ghp_", kAlnum, 20, 64, ""},
    {" ", "github_pat_", kAlnum, 20, 64, ""},
    {" ", "AIza", kToken, 30, 64, ""},
    {" key\\n", "AIza", kToken, 30, 64, ""},
    {" q=%22", "AIza", kToken, 30, 64, ""},
    {" key", "AIza", kToken, 30, 64, ""},
    {" \\u0022", "sk-", kToken, 16, 64, ""},
    {" ", "glpat-", kToken, 20, 64, ""},
    {" ", "xoxb-", kAlnum, 10, 64, ""},
    {" ", "hf_", kAlnum, 20, 64, ""},
    {" ", "xai-", kToken, 20, 64, ""},
    {" ", "AKIA", kUpperDigit, 16, 16, ""},
    {" ", "enc:v2:", kBase64, 8, 64, ""},
    {" eyJhbGciOiJIUzI1NiJ9.", "", kToken, 8, 64, ".c2ln"},
    {" ", "", kHex, 32, 32, ".AbCdEfGhIjKlMnOp"},
    {" http://user:", "", kPassword, 6, 64, "@proxy.local:3128/x"},
    {" socks5h://user:", "", kPassword, 6, 64, "@@proxy.local:1080"},
    {" https://", "", kAlnum, 6, 64, "@proxy.local"},
    {" HTTPS_PROXY=user:", "", kPassword, 6, 64, "@proxy.local:3128"},
    {" HTTP://user:", "", kPassword, 6, 64, "@[::1]:3128"},
    {" //user:", "", kPassword, 6, 64, "@proxy.local:3128"},
    {" proxy=http%3A%2F%2Fuser%3A", "", kAlnum, 6, 64, "%40proxy.local%3A3128&x=1"},
    {"\n-----BEGIN RSA PRIVATE KEY-----\n", "", kBase64, 6, 64, "\n-----END RSA PRIVATE KEY-----"},
};

// What may follow a secret: nothing, a blank, a line break, more of a query, the rest of a JSON object.
constexpr std::string_view kEndings[] = {"", " ", "\n", "&model=m", "\",\"n\":1}", "; next", ")", "\\n"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  (void)velkor::log::redact_secrets(input);  // any text at all: no crash, no hang
  const Shape& shape = kShapes[velkor::fuzz::take_choice(input) % std::size(kShapes)];
  const std::string_view ending = kEndings[velkor::fuzz::take_choice(input) % std::size(kEndings)];
  const std::size_t wanted = shape.min_length + velkor::fuzz::take_choice(input) % (shape.max_length - shape.min_length + 1);

  // The secret: drawn bytes in the shape's alphabet, filled up to the wanted length. A password starts
  // with a letter: one of digits followed by '/' reads as a port and a path ("user:8080/x@host"), the
  // one spelling the mask cannot tell apart.
  std::string generated;
  for (std::size_t i = 0; i < wanted; ++i) {
    const std::size_t pick = i < input.size() ? static_cast<unsigned char>(input[i]) : i;
    generated.push_back(shape.alphabet[pick % shape.alphabet.size()]);
  }
  input.remove_prefix(std::min(wanted, input.size()));
  if (shape.alphabet == kPassword) generated.front() = 'q';

  std::string line(input);
  line += shape.before;
  line += shape.fixed;
  line += generated;
  line += shape.after;
  line += ending;
  // The check needs the secret to stand once on the line, where the shape put it.
  const std::size_t at = line.size() - generated.size() - shape.after.size() - ending.size();
  if (line.find(generated) != at || line.rfind(generated) != at) return 0;
  const std::string masked = velkor::log::redact_secrets(line);
  FUZZ_CHECK(masked.find(generated) == std::string::npos, "a credential reached the log line");
  return 0;
}
