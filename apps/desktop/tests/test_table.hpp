#pragma once
// A small asset table made at run time (Brotli + perfect hash), for tests that need pages
// of their own behind the real serving code.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norvela/asset_table.hpp"

namespace norvela::testing {

struct TestTable {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<AssetEntry> entries;
  std::vector<Displacement> disps;
  AssetTable table{};
};

std::unique_ptr<TestTable> make_test_table(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace norvela::testing
