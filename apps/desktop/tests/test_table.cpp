/*
 * Builds an asset table in memory for tests. Each body is Brotli-compressed at quality 5 into a
 * blob of its own. The loop then searches for a single random displacement pair under which
 * asset_slot sends every path to a distinct slot of a prime-sized array, and lays the entries out
 * at those slots. The returned TestTable keeps the paths, blobs, entries and displacements
 * together with the AssetTable built over them.
 */
#include "test_table.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>

namespace norvela::testing {

std::unique_ptr<TestTable> make_test_table(const std::vector<std::pair<std::string, std::string>>& files) {
  auto t = std::make_unique<TestTable>();
  const std::size_t n = files.size();
  t->paths.reserve(n);
  t->blobs.reserve(n);
  for (const auto& [path, body] : files) {
    // The buffer is BrotliEncoderMaxCompressedSize plus a margin. size carries that capacity in
    // and the written length out, and the resize below trims the buffer to it.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(body.size()) + 16);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                               reinterpret_cast<const std::uint8_t*>(body.data()), &size, out.data()))
      throw std::runtime_error("brotli failed");
    out.resize(size);
    t->paths.push_back(path);
    t->blobs.push_back(std::move(out));
  }
  // A prime number of slots (the spare ones hold no path) keeps the search short.
  auto is_prime = [](std::size_t v) {
    if (v < 2) return false;
    for (std::size_t d = 2; d * d <= v; ++d)
      if (v % d == 0) return false;
    return true;
  };
  // There are at least 7 slots and four per file, raised to the next prime: 3 files give 12, then
  // 13.
  std::size_t slots = std::max<std::size_t>(7, 4 * n);
  while (!is_prime(slots)) ++slots;
  std::vector<AssetEntry> scratch(slots);
  for (std::size_t i = 0; i < n; ++i) {
    scratch[i] = AssetEntry{};
    scratch[i].path = t->paths[i];
    scratch[i].data = t->blobs[i].data();
    scratch[i].size = t->blobs[i].size();
  }

  // Try displacement pairs until every path lands on a slot of its own.
  std::mt19937 rng(12345);
  // Only one displacement pair is used. Each attempt redraws it from a generator with a fixed
  // seed, so the same files give the same table on every run.
  t->disps.assign(1, {});
  for (int attempt = 0; attempt < 1'000'000; ++attempt) {
    t->disps[0] = {static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
    AssetTable probe{0x5eed5eedULL, t->disps, scratch};
    std::vector<std::size_t> slot(n);
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
      // asset_slot returns a pointer into scratch, and its offset from scratch.data() is this
      // path's slot index.
      slot[i] = static_cast<std::size_t>(asset_slot(probe, t->paths[i]) - scratch.data());
      seen.insert(slot[i]);
    }
    // Two paths on one slot leave the set smaller than n, so this pair is dropped and another is
    // drawn.
    if (seen.size() != n) continue;
    t->entries.assign(slots, AssetEntry{});
    for (std::size_t i = 0; i < n; ++i) t->entries[slot[i]] = scratch[i];
    t->table = AssetTable{0x5eed5eedULL, t->disps, t->entries};
    return t;
  }
  throw std::runtime_error("no perfect hash found");
}

}  // namespace norvela::testing
