#pragma once
// SipHash (Aumasson and Bernstein) with a configurable number of rounds, in its 64- and
// 128-bit forms. The asset index uses SipHash-1-3 with the 128-bit output.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace norvela {

struct SipHash128 {
  std::uint64_t h1;
  std::uint64_t h2;
};

namespace sip_detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  constexpr void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
  constexpr std::uint64_t fold() const { return v0 ^ v1 ^ v2 ^ v3; }
};

constexpr std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

template <int C, int D, bool Wide>
constexpr SipHash128 run(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t len) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  if (Wide) s.v1 ^= 0xee;
  const std::size_t whole = len & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(data + i, 8);
    s.v3 ^= m;
    s.rounds(C);
    s.v0 ^= m;
  }
  const std::uint64_t b = (std::uint64_t{len & 0xff} << 56) | load_le(data + whole, len - whole);
  s.v3 ^= b;
  s.rounds(C);
  s.v0 ^= b;
  s.v2 ^= Wide ? 0xee : 0xff;
  s.rounds(D);
  const std::uint64_t h1 = s.fold();
  if (!Wide) return {h1, 0};
  s.v1 ^= 0xdd;
  s.rounds(D);
  return {h1, s.fold()};
}

}  // namespace sip_detail

template <int C, int D>
constexpr std::uint64_t siphash_64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return sip_detail::run<C, D, false>(k0, k1, data.data(), data.size()).h1;
}

template <int C, int D>
constexpr SipHash128 siphash_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return sip_detail::run<C, D, true>(k0, k1, data.data(), data.size());
}

inline SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view text) {
  return sip_detail::run<1, 3, true>(k0, k1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The three numbers the asset index is built from, for one path under one table key.
struct AssetHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline AssetHashes asset_hashes(std::uint64_t key, std::string_view path) {
  const SipHash128 h = siphash13_128(0, key, path);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// Slot of a path in a table of `entries` entries with displacement pair (d1, d2).
constexpr std::uint32_t asset_displace(AssetHashes h, std::uint32_t d1, std::uint32_t d2, std::uint32_t entries) {
  return (d2 + h.f1 * d1 + h.f2) % entries;  // unsigned 32-bit arithmetic wraps modulo 2^32
}

}  // namespace norvela
