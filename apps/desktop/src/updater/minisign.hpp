#pragma once
// Minisign signatures checked with libsodium: Ed25519 over the file ("Ed", legacy) or over
// its BLAKE2b-512 hash ("ED"), plus the global signature over the trusted comment.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvela/shell/outcome.hpp"

namespace norvela::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash is signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard base64 (padding optional, whitespace ignored); nothing when it isn't base64.
std::optional<std::string> base64_decode(std::string_view text);

// The public key as a minisign public key file, that file wrapped in base64, or the bare key line.
Outcome<PublicKey> parse_public_key(std::string_view text);

// A minisign signature file, or that file wrapped in base64.
Outcome<Signature> parse_signature(std::string_view text);

// Checks the file's signature and the trusted comment's.
Outcome<void> verify(const PublicKey& key, const Signature& sig, const std::uint8_t* data,
                                  std::size_t size);

// The value of a "name:value" field of a trusted comment (fields are separated by tabs or spaces).
std::optional<std::string> trusted_field(std::string_view comment, std::string_view name);

}  // namespace norvela::updater
