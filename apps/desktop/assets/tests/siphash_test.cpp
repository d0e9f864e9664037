/*
 * Checks the SipHash templates in norvela/siphash.hpp. siphash_64<1, 3> is compared with fixed
 * values for a zero key. siphash_128<2, 4> and siphash_64<2, 4> are compared with libsodium for
 * every message length from 0 to 70. A last test checks how asset_hashes and asset_displace take
 * the index numbers from the 128-bit form. Lengths 15, 16 and 63, and the sweep from 0 to 70,
 * cross the 8-byte block boundaries, so the handling of the message tail is covered.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "norvela/siphash.hpp"

namespace {

// Bytes 0, 1, 2 and so on; no test here needs more than 71, so the values never wrap.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{0});
  return v;
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// SipHash-1-3 (64-bit form, zero key) values from an independent implementation.
TEST(SipHash, OneThreeMatchesKnownValues) {
  struct Case {
    std::vector<std::uint8_t> message;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {text("a"), 0x407448d2b89b1813ULL},
      {text("/index.html"), 0x400c586a6e2df20aULL},
      {counting(15), 0xf30eb725bb91c9eaULL},
      {counting(16), 0x8972188433a5c5b7ULL},
      {counting(63), 0x385d3e39e5f37359ULL},
      {text("/voice/packs/en-kroko-2025-08-06/tokens.txt"), 0x757dc9b1f38ca940ULL},
  };
  for (const auto& c : cases) {
    // The extra parentheses stop the macro from splitting its argument at the template comma.
    EXPECT_EQ((norvela::siphash_64<1, 3>(0, 0, c.message)), c.expected) << c.message.size() << " bytes";
  }
}

// The 128-bit finalisation, checked against libsodium's SipHash-2-4 (64- and 128-bit forms).
TEST(SipHash, WideFormMatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[16];
  // A key whose bytes are 3, 10, 17 and so on, all different, so the two halves k0 and k1 differ.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  std::uint64_t k0, k1;
  std::memcpy(&k0, key, 8);  // little-endian machine, as libsodium reads the key
  std::memcpy(&k1, key + 8, 8);
  for (std::size_t n = 0; n <= 70; ++n) {
    const auto msg = counting(n);
    unsigned char wide[16], narrow[8];
    // The 128-bit form writes 16 bytes, read here as two little-endian words: h1 from the first 8
    // and h2 from the next 8.
    crypto_shorthash_siphashx24(wide, msg.data(), msg.size(), key);
    crypto_shorthash_siphash24(narrow, msg.data(), msg.size(), key);
    const norvela::SipHash128 h = norvela::siphash_128<2, 4>(k0, k1, msg);
    std::uint64_t w1, w2, n1;
    std::memcpy(&w1, wide, 8);
    std::memcpy(&w2, wide + 8, 8);
    std::memcpy(&n1, narrow, 8);
    EXPECT_EQ(h.h1, w1) << n;
    EXPECT_EQ(h.h2, w2) << n;
    EXPECT_EQ((norvela::siphash_64<2, 4>(k0, k1, msg)), n1) << n;
  }
}

TEST(SipHash, IndexNumbersComeFromTheRightWords) {
  const std::uint64_t key = 0x0123456789abcdefULL;
  // Uses siphash13_128 with 0 as the first key word and the index key as the second. g is the
  // upper half of h1, f1 the lower half of h1 and f2 the lower half of h2.
  const norvela::SipHash128 h = norvela::siphash13_128(0, key, "/index.html");
  const norvela::AssetHashes a = norvela::asset_hashes(key, "/index.html");
  EXPECT_EQ(a.g, static_cast<std::uint32_t>(h.h1 >> 32));
  EXPECT_EQ(a.f1, static_cast<std::uint32_t>(h.h1 & 0xffffffffu));
  EXPECT_EQ(a.f2, static_cast<std::uint32_t>(h.h2 & 0xffffffffu));
  // (d2 + f1*d1 + f2) wraps at 2^32 before the remainder.
  const norvela::AssetHashes big{0, 0xffffffffu, 0xfffffff0u};
  // Worked through: d1 = 2 and d2 = 0x20, so 0x20 + 0xffffffff * 2 + 0xfffffff0 wraps to 0x20 - 2
  // - 16 = 14, and 14 % 1000 = 14.
  EXPECT_EQ(norvela::asset_displace(big, 2, 0x20, 1000u), ((0x20u + 0xffffffffu * 2u + 0xfffffff0u) & 0xffffffffu) % 1000u);
  EXPECT_EQ(norvela::asset_displace(big, 2, 0x20, 1000u), 14u);
}

}  // namespace
