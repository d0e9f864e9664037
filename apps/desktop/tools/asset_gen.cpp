// asset_gen: turns the web application's build output into the host's embedded asset table.
//   asset_gen --dist <folder> --out <gen folder> [--name asset_table] [--threads N] [--no-index]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "asset_builder.hpp"

// Parses the command-line flags into GenOptions, runs generate once and prints a single summary
// line with the file count, the sizes in megabytes, the hash key and the number of displacement
// pairs. An unknown flag, a flag with no value after it, or a missing --dist or --out exits with
// status 2. Any exception from generate is printed and gives status 1. The summary ends in
// "(unchanged)" when neither the source nor the assembly file was rewritten.
int main(int argc, char** argv) {
  namespace ag = norvela::assetgen;
  ag::GenOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns the argument after the current flag and advances i past it, so the loop does not
    // read it as a flag. A flag in last place exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "asset_gen: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--dist") {
      options.dist = value();
    } else if (arg == "--out") {
      options.out = value();
    } else if (arg == "--name") {
      options.name = value();
    } else if (arg == "--threads") {
      options.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--no-index") {
      options.require_index = false;
    } else {
      std::fprintf(stderr, "asset_gen: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (options.dist.empty() || options.out.empty()) {
    std::fprintf(stderr, "usage: asset_gen --dist <folder> --out <folder> [--name NAME] [--threads N] [--no-index]\n");
    return 2;
  }
  try {
    const ag::GenResult r = generate(options);
    std::printf("asset table %s: %zu files, %.1f MB -> %.1f MB (%zu compressed now), key %016llx, %zu pairs%s\n",
                options.name.c_str(), r.files, r.expanded_bytes / 1e6, r.compressed_bytes / 1e6, r.compressed_now,
                static_cast<unsigned long long>(r.index.key), r.index.disps.size(),
                (r.wrote_source || r.wrote_assembly) ? "" : " (unchanged)");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "asset_gen: error: %s\n", e.what());
    return 1;
  }
}
