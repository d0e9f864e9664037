/*
 * Checks the asset table's lookups against three kinds of table: the real one generated from the
 * web build (compared with the files on disk that collect_files finds), a fixture table of at
 * least 300 generated files, and small tables built in memory with MemoryTable. asset_slot gives
 * the entry a path lands on, and a null pointer for an empty table. asset_lookup gives the
 * decompressed bytes or nothing. build_index is also driven directly, for slot placement,
 * reproducible keys and PlacementError, and decoding is tried with a zero expanded_size and with
 * truncated streams.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "asset_builder.hpp"
#include "fixture_files.hpp"
#include "norvela/asset_table.hpp"
#include "memory_table.hpp"

namespace norvela {
const AssetTable& fixture_asset_table();
}

namespace {

using norvela::asset_lookup;
using norvela::asset_slot;
using norvela::AssetTable;
using norvela::testing::bytes_of;
using norvela::testing::MemoryTable;

// Raw bytes of a file on disk, to compare with what the lookup decodes.
std::vector<std::uint8_t> read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths that are not in a table, many of them close to paths that are.
std::vector<std::string> absent_paths(const AssetTable& table) {
  // Fixed near misses: the empty path, the root, a missing leading slash, a shorter extension, a
  // change of case, a trailing slash and folder paths. For each entry three variants are added: an
  // appended "x", the last character dropped and a doubled leading slash. Then 2000 synthetic
  // paths follow, with numbers 0, 7919, 15838 and so on.
  std::vector<std::string> out = {"", "/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/",
                                  "/nothing/here.js", "/assets/", "/voice/engine"};
  for (const auto& e : table.entries) {
    out.push_back(std::string(e.path) + "x");
    // A variant made by dropping a character can equal another real path, and expect_absent
    // filters such cases out.
    out.push_back(std::string(e.path.substr(0, e.path.size() - 1)));
    out.push_back("/" + std::string(e.path));
  }
  for (int i = 0; i < 2000; ++i) out.push_back("/random/" + std::to_string(i * 7919) + ".js");
  return out;
}

void expect_absent(const AssetTable& table) {
  std::set<std::string_view> present;
  for (const auto& e : table.entries) present.insert(e.path);
  for (const auto& p : absent_paths(table)) {
    if (present.contains(p)) continue;
    // The lookup must report no value for any generated path that is not in the table.
    EXPECT_FALSE(asset_lookup(table, p).has_value()) << p;
  }
}

// Every file of the web build must be found and must decode to exactly its bytes on disk, and
// asset_slot must land on the entry with that same path.
TEST(RealTable, EveryFileOfTheWebBuildResolvesToItsOwnBytes) {
  const auto files = norvela::assetgen::collect_files(NORVELA_DIST_DIR);
  const AssetTable& table = norvela::asset_table();
  ASSERT_FALSE(files.empty());
  // A stale table (dist changed, table not rebuilt) shows up here.
  ASSERT_EQ(table.entries.size(), files.size());
  // One displacement for every five paths, rounded up: 12 files give (12 + 4) / 5 = 3.
  EXPECT_EQ(table.disps.size(), (files.size() + 4) / 5);
  for (const auto& f : files) {
    const auto got = asset_lookup(table, f.path);
    ASSERT_TRUE(got.has_value()) << f.path;
    EXPECT_TRUE(*got == read_all(f.file)) << f.path << " differs from " << f.file;
    EXPECT_EQ(asset_slot(table, f.path)->path, f.path);
  }
  ASSERT_TRUE(asset_lookup(table, "/index.html").has_value());
}

TEST(RealTable, PathsNotInTheTableAreAbsent) { expect_absent(norvela::asset_table()); }

// Flipping a byte of one result must not change the next lookup, so each lookup decodes into its
// own buffer and never hands out a shared one.
TEST(RealTable, EachLookupReturnsAFreshBuffer) {
  const AssetTable& table = norvela::asset_table();
  auto a = asset_lookup(table, "/index.html");
  ASSERT_TRUE(a.has_value() && !a->empty());
  const auto original = *a;
  (*a)[0] ^= 0xff;
  EXPECT_EQ(*asset_lookup(table, "/index.html"), original);
}

TEST(FixtureTable, EveryGeneratedPathResolvesToItsBytes) {
  const auto files = norvela::fixture::files();
  const AssetTable& table = norvela::fixture_asset_table();
  ASSERT_EQ(table.entries.size(), files.size());
  EXPECT_GE(files.size(), 300u);
  for (const auto& f : files) {
    const auto got = asset_lookup(table, f.path);
    ASSERT_TRUE(got.has_value()) << f.path;
    EXPECT_TRUE(*got == f.bytes) << f.path << ": " << got->size() << " bytes instead of " << f.bytes.size();
  }
}

// Files with the same content must all point at one payload: every entry whose bytes equal the
// shared text has the same data pointer, and there are at least three such entries.
TEST(FixtureTable, IdenticalFilesShareOnePayload) {
  const AssetTable& table = norvela::fixture_asset_table();
  const auto same = bytes_of("same content in several files\n");
  std::set<const std::uint8_t*> payloads;
  int copies = 0;
  for (const auto& f : norvela::fixture::files()) {
    if (f.bytes != same) continue;
    const norvela::AssetEntry* e = asset_slot(table, f.path);
    ASSERT_EQ(e->path, f.path);
    payloads.insert(e->data);
    ++copies;
  }
  EXPECT_GE(copies, 3);
  EXPECT_EQ(payloads.size(), 1u);
}

TEST(FixtureTable, PathsNotInTheTableAreAbsent) { expect_absent(norvela::fixture_asset_table()); }

// With 700 paths the index has 700 / 5 = 140 displacements. index.order[slot] gives which input
// path belongs in each slot, so entries built in slot order let asset_slot find every path at its
// own entry.
TEST(IndexBuilder, PlacesHundredsOfPathsEachInItsOwnSlot) {
  std::vector<std::string> paths;
  for (int i = 0; i < 700; ++i) paths.push_back("/assets/chunk-" + std::to_string(i * 31) + ".js");
  const auto index = norvela::assetgen::build_index(paths);
  ASSERT_EQ(index.order.size(), paths.size());
  EXPECT_EQ(index.disps.size(), 140u);
  std::vector<norvela::AssetEntry> entries(paths.size());
  for (std::size_t slot = 0; slot < paths.size(); ++slot) entries[slot].path = paths[index.order[slot]];
  const AssetTable table{index.key, index.disps, entries};
  for (const auto& p : paths) EXPECT_EQ(asset_slot(table, p)->path, p);
  // Same input, same table: builds are reproducible.
  EXPECT_EQ(norvela::assetgen::build_index(paths).key, index.key);
}

// A path given twice can never get two slots, so placement must throw, and the message must name
// the duplicated path.
TEST(IndexBuilder, RefusesPathsItCannotPlace) {
  try {
    norvela::assetgen::build_index({"/a.js", "/b.js", "/a.js"});
    FAIL() << "duplicate paths were placed";
  } catch (const norvela::assetgen::PlacementError& e) {
    EXPECT_NE(std::string(e.what()).find("/a.js"), std::string::npos) << e.what();
  }
  // With no key allowed nothing can be placed, and the error names the paths.
  try {
    norvela::assetgen::build_index({"/a.js", "/b.js"}, 1, 0);
    FAIL() << "placed without trying a key";
  } catch (const norvela::assetgen::PlacementError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot place"), std::string::npos) << e.what();
  }
}

// A default table has no entries and no displacements, so there is no slot to land on and nothing
// to decode.
TEST(Lookup, EmptyTableHasNoSlotAndNoFiles) {
  const AssetTable empty{};
  EXPECT_EQ(asset_slot(empty, "/index.html"), nullptr);
  EXPECT_FALSE(asset_lookup(empty, "/index.html").has_value());
}

TEST(Lookup, DecodesEntriesWithoutARecordedSizeAndRejectsDamagedOnes) {
  std::vector<std::uint8_t> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // The table holds a 300000-byte payload, a short page and a zero-byte file, so the growing
  // buffer is exercised at both ends.
  MemoryTable t({{"/index.html", bytes_of("<p>hi</p>")}, {"/big.bin", big}, {"/empty.txt", {}}});
  for (auto& e : t.entries) e.expanded_size = 0;  // unknown: the decoder has to grow its buffer
  EXPECT_EQ(*asset_lookup(t.table, "/big.bin"), big);
  EXPECT_EQ(*asset_lookup(t.table, "/index.html"), bytes_of("<p>hi</p>"));
  EXPECT_TRUE(asset_lookup(t.table, "/empty.txt")->empty());

  MemoryTable damaged({{"/index.html", bytes_of("<p>hello there</p>")}, {"/big.bin", big}});
  // Halving every compressed size cuts each stream short, so a lookup must give no value at all
  // rather than a partial result.
  for (std::size_t slot = 0; slot < damaged.entries.size(); ++slot) {
    damaged.entries[slot].size /= 2;  // truncated stream
  }
  EXPECT_FALSE(asset_lookup(damaged.table, "/big.bin").has_value());
  EXPECT_FALSE(asset_lookup(damaged.table, "/index.html").has_value());
}

}  // namespace
