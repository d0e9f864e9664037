// Lookup plus decompression over the whole embedded table, next to plain Brotli decoding of
// the same payloads, in one run. Prints the lookup's overhead and fails above 10%.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "norvela/asset_table.hpp"

namespace {

const norvela::AssetTable& table() { return norvela::asset_table(); }

std::vector<std::string> table_paths() {
  std::vector<std::string> paths;
  for (const auto& e : table().entries) paths.emplace_back(e.path);
  return paths;
}

std::int64_t expanded_total() {
  std::int64_t n = 0;
  for (const auto& e : table().entries) n += static_cast<std::int64_t>(e.expanded_size);
  return n;
}

// What the app protocol does per request: hash, compare, decompress into a new buffer.
void BM_TableLookup(benchmark::State& state) {
  const auto paths = table_paths();
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto bytes = norvela::asset_lookup(table(), p);
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetBytesProcessed(state.iterations() * expanded_total());
}

// The same payloads decoded straight from their entries into a new buffer each, no lookup.
void BM_PlainBrotli(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& e : table().entries) {
      std::vector<std::uint8_t> out(e.expanded_size);
      std::size_t size = out.size();
      if (BrotliDecoderDecompress(e.size, e.data, &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
        state.SkipWithError("decode failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * expanded_total());
}

// The lookup alone: hash and comparison for every path.
void BM_HashAndCompare(benchmark::State& state) {
  const auto paths = table_paths();
  for (auto _ : state) {
    for (const auto& p : paths) {
      const norvela::AssetEntry* e = norvela::asset_slot(table(), p);
      benchmark::DoNotOptimize(e->path == p);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

BENCHMARK(BM_TableLookup)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainBrotli)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_HashAndCompare)->Repetitions(3)->ReportAggregatesOnly(true);

// Keeps each benchmark's median time per iteration while printing as usual.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> median_ns;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_ns[r.run_name.function_name] = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                              benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Alternate the repetitions of the two measurements so drift in the machine hits both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  std::printf("asset table: %zu files, %.1f MB compressed, %.1f MB expanded\n", table().entries.size(),
              [] {
                double n = 0;
                for (const auto& e : table().entries) n += static_cast<double>(e.size);
                return n / 1e6;
              }(),
              static_cast<double>(expanded_total()) / 1e6);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto lookup = reporter.median_ns.find("BM_TableLookup");
  const auto plain = reporter.median_ns.find("BM_PlainBrotli");
  if (lookup == reporter.median_ns.end() || plain == reporter.median_ns.end()) return 0;  // filtered run
  const double overhead = (lookup->second - plain->second) / plain->second * 100.0;
  std::printf("lookup + decompression: %.3f ms, plain Brotli decoding: %.3f ms per pass over the table\n",
              lookup->second / 1e6, plain->second / 1e6);
  std::printf("lookup overhead: %.2f%% of the decoding cost (limit 10%%)\n", overhead);
  return overhead < 10.0 ? 0 : 1;
}
