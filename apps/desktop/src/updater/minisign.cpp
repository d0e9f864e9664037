// Minisign signature files and their verification.
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace norvela::updater {
namespace {

// Every minisign file starts with this line; it also tells a plain file from a base64-wrapped one.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init runs once per process, and a failure aborts, since no check could be done without
// it.
void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Splits on "\n" and drops a "\r" before it, removing trailing empty lines but keeping inner ones:
// "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The text itself when it is a minisign file, else its base64 unwrapping when that is one.
std::optional<std::string> unwrap(std::string_view text) {
  // Surrounding whitespace is ignored in both forms.
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  if (auto decoded = base64_decode(text); decoded && trim(*decoded).starts_with(kUntrusted)) return decoded;
  return std::nullopt;
}

}  // namespace

// Whitespace anywhere is removed before decoding, so wrapped lines join up; empty input gives
// nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  sodium_ready();
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.empty()) return std::nullopt;
  // Enough room for the decoded bytes: every 4 characters give at most 3 bytes, with 3 more for a
  // partial group.
  std::string out(clean.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Padding is expected only when the text ends in "="; otherwise the unpadded variant is used.
  const int variant = clean.back() == '=' ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // end must reach the last character, so trailing non-base64 characters fail instead of being
  // skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(), clean.size(), nullptr,
                        &len, &end, variant) != 0 ||
      end != clean.data() + clean.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Accepts a whole key file, whose second line is the key, or the bare key line on its own.
Outcome<PublicKey> parse_public_key(std::string_view text) {
  std::string key_line;
  if (auto file = unwrap(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) {
      return Outcome<PublicKey>::fail("the update key has no key line");
    }
    key_line = std::string(trim(lines[1]));
  } else {
    key_line = std::string(trim(text));
  }
  auto raw = base64_decode(key_line);
  // 42 bytes: a 2-byte "Ed" tag, the 8-byte key id at offset 2 and the 32-byte key at offset 10.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return Outcome<PublicKey>::fail("the update key isn’t a minisign public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return Outcome<PublicKey>::ok(key);
}

Outcome<Signature> parse_signature(std::string_view text) {
  auto file = unwrap(text);
  if (!file) {
    return Outcome<Signature>::fail("the update signature isn’t a minisign signature");
  }
  auto lines = lines_of(*file);
  // lines[1] holds the signature, lines[2] the trusted comment and lines[3] the global signature.
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return Outcome<Signature>::fail("the update signature is incomplete");
  }
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature; the global
  // signature is a bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return Outcome<Signature>::fail("the update signature is malformed");
  }
  Signature out;
  // "ED" marks a signature over a hash of the data, "Ed" one over the data itself.
  if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return Outcome<Signature>::fail("the update signature uses an unknown algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return Outcome<Signature>::ok(std::move(out));
}

Outcome<void> verify(const PublicKey& key, const Signature& sig, const std::uint8_t* data,
                                  std::size_t size) {
  sodium_ready();
  // A key id mismatch is reported before any signature work is done.
  if (sig.key_id != key.key_id) return Outcome<void>::fail("the package was signed with a different key");
  int bad;
  if (sig.prehashed) {
    // The prehashed form signs the BLAKE2b digest of the data at its largest size, 64 bytes.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data());
  }
  if (bad) return Outcome<void>::fail("the package’s signature doesn’t match");
  // The trusted comment is bound to the file's signature by the global signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()))
    return Outcome<void>::fail("the signature’s trusted comment doesn’t match");
  return Outcome<void>::ok();
}

// Returns the value of the first "name:value" field among the comment's space- or tab-separated
// fields: "timestamp:5 file:a.tar" with name "file" gives "a.tar", and "file:" gives an empty
// value.
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name) {
  std::size_t at = 0;
  while (at < comment.size()) {
    // Consecutive separators make empty fields, which never match.
    auto end = comment.find_first_of(" \t", at);
    std::string_view field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':')
      return std::string(field.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace norvela::updater
