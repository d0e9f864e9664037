#pragma once
// An asset table built in memory with the generator's own index and compression: the one
// table helper of the desktop tests (files given as text, as bytes, or a folder on disk).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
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

  explicit MemoryTable(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files, int quality = 5) {
    for (const auto& f : files) paths.push_back(f.first);
    const assetgen::HashIndex index = assetgen::build_index(paths);
    disps = index.disps;
    payloads.resize(files.size());
    entries.resize(files.size());
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      const auto& [path, bytes] = files[index.order[slot]];
      payloads[slot] = assetgen::compress(bytes, quality);
      entries[slot] = AssetEntry{paths[index.order[slot]], payloads[slot].data(), payloads[slot].size(), bytes.size()};
    }
    table = AssetTable{index.key, disps, entries};
  }
  MemoryTable(const MemoryTable&) = delete;
  MemoryTable& operator=(const MemoryTable&) = delete;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A table of a few pages given as text ("/index.html" and the like).
inline std::unique_ptr<MemoryTable> make_test_table(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> raw;
  for (const auto& [path, text] : files) raw.emplace_back(path, bytes_of(text));
  return std::make_unique<MemoryTable>(raw);
}

// A table of every file below a folder, found with the generator's own walk. Compressed
// quickly: it lives only for one run.
inline std::unique_ptr<MemoryTable> make_folder_table(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> raw;
  for (const auto& f : assetgen::collect_files(root)) {
    std::ifstream in(f.file, std::ios::binary);
    raw.emplace_back(f.path, std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  return std::make_unique<MemoryTable>(raw, 1);
}

}  // namespace norvela::testing
