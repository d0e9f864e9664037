// What the app server runs for each request (the serving rule: path decoding, the lookups,
// decompression, the type rule) over every file of the embedded table, next to plain Brotli
// decoding of the same payloads, in one run. Prints the serving overhead and fails above 10%.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>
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

// The function the app server runs for each request, on each file's path as the page asks
// for it (with a query, as module loaders add one).
void BM_ServeRequest(benchmark::State& state) {
  const auto paths = table_paths();
  std::vector<std::string> requests;
  for (const auto& p : paths) requests.push_back(p + "?v=1");
  for (auto _ : state) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto served = norvela::serve_asset(table(), requests[i]);
      if (served.path != paths[i]) {
        state.SkipWithError("a file was answered by another");
        return;
      }
      benchmark::DoNotOptimize(served.body.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * expanded_total());
}

// A deep route of the single-page application: three lookups miss, then the entry page.
void BM_ServeDeepRoute(benchmark::State& state) {
  for (auto _ : state) {
    auto served = norvela::serve_asset(table(), "/prompter/play/7f3c2a9e-41d8-4b2e-9c51-0d6f2b8e1a77");
    benchmark::DoNotOptimize(served.body.data());
  }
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

// The fastest repetition is the one least disturbed by the rest of the machine.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ServeRequest)->Unit(benchmark::kMillisecond)->MinTime(0.05)->Repetitions(25)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainBrotli)->Unit(benchmark::kMillisecond)->MinTime(0.05)->Repetitions(25)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_ServeDeepRoute)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
BENCHMARK(BM_HashAndCompare)->Repetitions(3)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);

// Keeps each benchmark's aggregate times per iteration (in ns) while printing as usual.
class AggregateReporter : public benchmark::ConsoleReporter {
 public:
  AggregateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> ns;  // "<function>/<aggregate>" -> time

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        ns[r.run_name.function_name + "/" + r.aggregate_name] =
            r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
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
  AggregateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto get = [&](const std::string& key) {
    const auto it = reporter.ns.find(key);
    return it == reporter.ns.end() ? -1.0 : it->second;
  };
  const double lookup = get("BM_ServeRequest/min"), plain = get("BM_PlainBrotli/min");
  if (lookup < 0 || plain < 0) return 0;  // a filtered run
  const double overhead = (lookup - plain) / plain * 100.0;
  const double mb = static_cast<double>(expanded_total()) / 1e6;
  std::printf("per pass over the table (fastest of 25): serving every file %.3f ms (%.0f MB/s), "
              "plain Brotli decoding %.3f ms (%.0f MB/s)\n",
              lookup / 1e6, mb / (lookup / 1e9), plain / 1e6, mb / (plain / 1e9));
  std::printf("medians: serving %.3f ms, plain Brotli decoding %.3f ms (%+.2f%%)\n",
              get("BM_ServeRequest/median") / 1e6, get("BM_PlainBrotli/median") / 1e6,
              (get("BM_ServeRequest/median") - get("BM_PlainBrotli/median")) / get("BM_PlainBrotli/median") * 100.0);
  if (const double deep = get("BM_ServeDeepRoute/min"); deep >= 0)
    std::printf("a deep route (three misses, then the entry page): %.1f us\n", deep / 1e3);
  const double hashing = get("BM_HashAndCompare/min");
  if (hashing >= 0) {
    std::printf("hash and comparison alone: %.1f us per pass, %.4f%% of the decoding cost\n", hashing / 1e3,
                hashing / plain * 100.0);
  }
  std::printf("serving overhead: %.2f%% of the decoding cost (limit 10%%)\n", overhead);
  return overhead < 10.0 ? 0 : 1;
}
