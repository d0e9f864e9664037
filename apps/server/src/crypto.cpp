/*
 * Wraps libsodium for the server's secrets: random tokens, digit codes and v4 UUIDs, BLAKE2b
 * hashes of tokens, Argon2id password strings, base64 in both alphabets, and a constant-time
 * compare. cryptoInit must succeed before any other function here is called.
 */
#include "crypto.hpp"

#include <sodium.h>

#include <chrono>
#include <stdexcept>

namespace norvela {

void cryptoInit() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
}

std::string base64UrlEncode(std::string_view raw) {
  // libsodium's encoded length counts a trailing NUL, and the result is cut back to the real text
  // length after encoding.
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::string base64Encode(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Standard-alphabet characters are mapped to their URL-safe forms and everything from the first
// '=' is dropped, so padded standard base64 also decodes. The output buffer is sized to the input
// length, which is always at least the decoded length.
bool base64UrlDecode(std::string_view text, std::string& out) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '=') break;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
    s.push_back(c);
  }
  out.assign(s.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return false;
  out.resize(len);
  return true;
}

std::string randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string t = base64UrlEncode(raw);
  // The raw random bytes are wiped once the encoded copy exists.
  sodium_memzero(raw.data(), raw.size());
  return t;
}

std::string randomDigits(int count) {
  std::string s;
  // randombytes_uniform(10) is unbiased, so each digit 0 to 9 is equally likely.
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  return s;
}

std::string newUuid() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version nibble to 4 and the two variant bits to 10, as RFC 4122 requires for a random
  // UUID.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

std::string tokenHash(std::string_view secret) {
  unsigned char h[32];
  // Unkeyed BLAKE2b with a 32-byte output, written as 64 hex characters plus the NUL that
  // sodium_bin2hex needs.
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr, 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

std::string hashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("out of memory while hashing a password");
  return out;
}

bool checkPassword(std::string_view stored, std::string_view password) {
  // The verify call needs a NUL-terminated string that fits in crypto_pwhash_STRBYTES, so longer
  // or empty stored values fail at once. The copy below supplies the terminator.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  std::string s(stored);
  return crypto_pwhash_str_verify(s.c_str(), password.data(), password.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Only the comparison of contents runs in constant time. A length mismatch returns early.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Wall-clock milliseconds since the Unix epoch, used for stored timestamps and token expiry.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace norvela
