// Writes the fixture files into a fresh folder for the generator to embed.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fixture_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: asset_fixture_writer <folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Cleared first so files left from an earlier run are not embedded too.
  std::filesystem::remove_all(root);
  for (const auto& f : norvela::fixture::files()) {
    // The leading "/" is dropped because joining an absolute path would replace `root`.
    const auto file = root / f.path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
    // Exits 1 on a failed write, 2 on wrong usage.
    if (!out) {
      std::fprintf(stderr, "asset_fixture_writer: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
