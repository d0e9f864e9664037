/*
 * Builds an asset table in memory the way the generator does. build_index places the paths, and
 * each file is compressed with assetgen::compress at setting 5 and stored in slot order. The
 * resulting AssetTable then refers to this object's own vectors, since each entry holds a pointer
 * into its payload's storage. That is why copying is deleted: a copy's table would still point
 * into the original.
 */
#pragma once
// An asset table built in memory with the generator's own index and compression, for tests.
#include <string>
#include <utility>
#include <vector>

#include "asset_builder.hpp"
#include "norvela/asset_table.hpp"

namespace norvela::testing {

struct MemoryTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<Displacement> disps;
  std::vector<AssetEntry> entries;
  AssetTable table{};

  // index.order[slot] picks the input file that belongs in each slot. The entry keeps the
  // compressed pointer and size plus the original length as expanded_size, which tests may then
  // overwrite.
  explicit MemoryTable(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files) {
    for (const auto& f : files) paths.push_back(f.first);
    const assetgen::HashIndex index = assetgen::build_index(paths);
    disps = index.disps;
    payloads.resize(files.size());
    entries.resize(files.size());
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      const auto& [path, bytes] = files[index.order[slot]];
      payloads[slot] = assetgen::compress(bytes, 5);
      entries[slot] = AssetEntry{paths[index.order[slot]], payloads[slot].data(), payloads[slot].size(), bytes.size()};
    }
    table = AssetTable{index.key, disps, entries};
  }
  MemoryTable(const MemoryTable&) = delete;
  MemoryTable& operator=(const MemoryTable&) = delete;
};

// Turns text into the byte vectors that the tables and the lookups work with.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace norvela::testing
