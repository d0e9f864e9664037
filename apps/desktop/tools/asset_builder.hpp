#pragma once
// Builds the embedded asset table: walks a folder, compresses each file with Brotli, finds a
// perfect-hash index over the paths and writes C++ and assembler sources for the build.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "norvela/asset_table.hpp"

namespace norvela::assetgen {

namespace fs = std::filesystem;

struct SourceFile {
  std::string path;  // "/dir/name.ext"
  fs::path file;     // where it is on disk
};

// Every regular file under `root`, sorted by path. Throws std::runtime_error when `root` is not a folder.
std::vector<SourceFile> collect_files(const fs::path& root);

struct HashIndex {
  std::uint64_t key = 0;
  std::vector<Displacement> disps;
  std::vector<std::size_t> order;  // order[slot] = position in the input of the path that lives there
  int keys_tried = 0;
};

class PlacementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A perfect-hash index such that asset_slot() puts paths[order[i]] in slot i. Tries up to
// `max_keys` keys drawn deterministically from `seed`; throws PlacementError naming the paths
// that could not be placed (or the duplicates) when it cannot.
HashIndex build_index(const std::vector<std::string>& paths, std::uint64_t seed = 0x6e6f7276656c61ULL,
                      int max_keys = 200);

// Brotli quality for a file of `size` bytes: thorough for small files, quicker for big ones.
int quality_for(std::size_t size);

std::vector<std::uint8_t> compress(std::span<const std::uint8_t> data, int quality);

// Writes `content` to `file` only when it differs from what is there, so the build sees no change.
// Returns true when it wrote.
bool write_if_changed(const fs::path& file, std::string_view content);

struct GenOptions {
  fs::path dist;                 // the folder to embed
  fs::path out;                  // the build tree's gen/ folder
  std::string name = "asset_table";  // C++ function (in namespace norvela) and file stem
  unsigned threads = 0;          // 0: one per core
  bool require_index = true;     // the serving rule falls back to "/index.html"
};

struct GenResult {
  std::size_t files = 0;
  std::size_t expanded_bytes = 0;
  std::size_t compressed_bytes = 0;
  std::size_t compressed_now = 0;  // files compressed in this run (the rest came from the cache)
  HashIndex index;
  bool wrote_source = false;
  bool wrote_assembly = false;
  fs::path source;    // <out>/<name>.cpp
  fs::path assembly;  // <out>/<name>.S
};

// Throws std::runtime_error (or PlacementError) with a message fit for the build log.
GenResult generate(const GenOptions& options);

}  // namespace norvela::assetgen
